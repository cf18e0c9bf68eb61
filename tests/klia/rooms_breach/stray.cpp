// A file that lies in no room: the rooms check must refuse it.
