/*
 * Groups file changes in one folder so that they can be undone. Each public step makes its change
 * at once through FolderFiles. It then pushes onto undo_ a closure that reverses that change, and
 * onto scratch_ any temporary name that Commit must delete. Rollback runs undo_ from the newest
 * entry back, so each undo finds the folder as its own step left it. Commit and Rollback both
 * clear the lists and set open_ to false, so the destructor rolls back only a transaction that
 * reached neither.
 */
#include "folder/file_transaction.h"

namespace klia {
namespace {

constexpr const char *kNew = ".klia-new";
constexpr const char *kPrevious = ".klia-previous";
constexpr const char *kRemoved = ".klia-removed";

}  // namespace

std::vector<std::string> FileTransaction::ScratchNames(const std::string &name) {
  return {name + kNew, name + kPrevious, name + kRemoved};
}

FileTransaction::~FileTransaction() {
  // The messages Rollback returns are dropped here; a caller that needs them calls Rollback
  // itself.
  if (open_) Rollback();
}

void FileTransaction::PutInPlace(const std::string &name, const std::function<void(const std::string &)> &make) {
  const std::string fresh = name + kNew, previous = name + kPrevious;
  const bool replaces = files_.Inspect(name).exists();
  if (replaces) {
    files_.Keep(name, previous);
    // Each undo is pushed only after its change succeeds. If make throws, this step leaves only
    // the removal of `previous` to undo.
    undo_.push_back([this, previous] { files_.Remove(previous); });
    scratch_.push_back(previous);
  }
  make(fresh);
  undo_.push_back([this, fresh] { files_.Remove(fresh); });
  // The old file stays reachable as `previous` until Commit deletes it, so this undo can rename it
  // back over `name`.
  files_.Replace(fresh, name);
  if (replaces) {
    undo_.push_back([this, previous, name] { files_.Replace(previous, name); });
  } else {
    undo_.push_back([this, name] { files_.Remove(name); });
  }
}

void FileTransaction::Put(const std::string &name, std::string_view bytes, unsigned mode) {
  // Whoever could use the file at `name` can use the new one: it gets the replaced file's access.
  FileAccess access;
  access.mode = mode;
  // An existing file's access replaces `mode` entirely. Put("a", bytes, 0644) over an "a" with
  // mode 0600 yields 0600.
  if (const std::optional<FileAccess> replaced = files_.AccessOf(name)) access = *replaced;
  PutInPlace(name, [&](const std::string &fresh) { files_.Create(fresh, bytes, access); });
}

void FileTransaction::Link(const std::string &name, const std::string &also) {
  // `also` is not added to scratch_, so the second name outlives Commit.
  files_.Keep(name, also);
  undo_.push_back([this, also] { files_.Remove(also); });
}

void FileTransaction::MoveOver(const std::string &from, const std::string &to) {
  // `from` gets a second name, fresh, which is renamed over `to`; `from` is then only renamed
  // aside until Commit.
  PutInPlace(to, [&](const std::string &fresh) { files_.Keep(from, fresh); });
  Drop(from);
}

void FileTransaction::Drop(const std::string &name) {
  const std::string removed = name + kRemoved;
  // Renaming rather than deleting lets Rollback move the file back; the deletion waits for Commit.
  files_.Move(name, removed);
  undo_.push_back([this, removed, name] { files_.Move(removed, name); });
  scratch_.push_back(removed);
}

std::vector<FileStepFailure> FileTransaction::Commit() {
  open_ = false;
  std::vector<FileStepFailure> left;
  try {
    // The folder is synced before any scratch file is deleted. A failure here is recorded and does
    // not stop the deletions.
    files_.SyncFolder();
  } catch (const FileStepFailure &e) {
    left.push_back(e);
  }
  for (const std::string &name : scratch_) {
    try {
      files_.Remove(name);
    } catch (const FileStepFailure &e) {
      left.push_back(e);
    }
  }
  undo_.clear();
  scratch_.clear();
  return left;
}

std::vector<std::string> FileTransaction::Rollback() {
  open_ = false;
  std::vector<std::string> left;
  // The loop continues past a failing undo, so one failure does not leave the later ones undone.
  for (auto undo = undo_.rbegin(); undo != undo_.rend(); ++undo) {
    try {
      (*undo)();
    } catch (const std::exception &e) {
      left.push_back(e.what());
    }
  }
  try {
    // A failed sync is ignored, since the undos have already run.
    files_.SyncFolder();
  } catch (const std::exception &) {}
  undo_.clear();
  scratch_.clear();
  return left;
}

}  // namespace klia
