// The files a run reads and writes, checked together before the run starts:
// a bad one is named and nothing is written or lost.
#pragma once

#include <string>
#include <vector>

namespace runner {

class RunFiles {
 public:
  // A file the run reads (the scenario, the image); `option` names it in
  // messages ("--air").
  void input(const std::string& option, const std::string& path);
  // A file the run writes. `make_parent`: its directory is created if missing
  // (the console directory).
  void output(const std::string& option, const std::string& path, bool make_parent = false);

  // Checks every file, in this order, and returns the first problem ("" when
  // none): an input that is a directory or cannot be read; an output that is a
  // directory, is one of the inputs or another output (the same device and
  // inode when the file exists, the same absolute name when it does not), is
  // the file standard output goes to, or cannot be opened for writing. Only
  // then are the directories of `make_parent` outputs made and each output
  // opened (created if missing, not yet truncated); what this call created
  // is removed again when a later step fails.
  std::string check();

  // Removes the outputs check() created (the run did not start after all).
  void discard_created();

 private:
  struct File {
    std::string option;
    std::string path;
    bool output = false;
    bool make_parent = false;
  };
  std::vector<File> files_;
  std::vector<std::string> created_;  // files and directories, in the order made
};

// A file name or a value as a message shows it: printable ASCII as it is,
// every other byte as \xNN, so that a binary input cannot reach the terminal.
std::string printable(const std::string& text);

}  // namespace runner
