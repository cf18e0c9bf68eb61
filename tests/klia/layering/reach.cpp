// One include, compiled as part of a room of klia (the target links that room and what it links):
// the header REACHED_HEADER names is found only when it lies in that room or a room below it.
// The build of klia's rooms is shown to refuse an include that reaches up or sideways.
#include REACHED_HEADER
