// The files a run reads and writes, checked together before the run starts.
#include "outputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

namespace runner {

namespace {

// Gathers the run's input and output paths and settles conflicts between them before touching the
// disk. Each path becomes an Identity, and check() compares these in pairs and with standard
// output; only when all pass does it create directories and open the outputs. What it creates goes
// into created_, which discard_created() unwinds after a failure or when the caller abandons the
// run.
struct Identity {
  bool exists = false;
  bool directory = false;
  bool shared_device = false;  // a terminal, /dev/null: many writers are its normal use
  dev_t device = 0;
  ino_t inode = 0;
  std::string name;  // absolute and normalised, for files that do not exist yet
};

// stat follows symbolic links, so a link and its target get the same device and inode. Any stat
// failure, not just a missing file, leaves exists false, and then the name has to serve. With
// neither out nor w.vcd present, "out/../w.vcd" and "w.vcd" normalise to the same name.
Identity identify(const std::string& path) {
  Identity id;
  struct stat st = {};
  if (stat(path.c_str(), &st) == 0) {
    id.exists = true;
    id.directory = S_ISDIR(st.st_mode);
    id.shared_device = S_ISCHR(st.st_mode);
    id.device = st.st_dev;
    id.inode = st.st_ino;
  }
  std::error_code ec;
  id.name = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec).string();
  return id;
}

// A file that exists never matches one that does not; names count only when both are missing.
bool same_file(const Identity& a, const Identity& b) {
  if (a.shared_device || b.shared_device) return false;
  if (a.exists && b.exists) return a.device == b.device && a.inode == b.inode;
  return !a.exists && !b.exists && a.name == b.name;
}

std::string quoted(const std::string& option, const std::string& path) {
  return option + " '" + printable(path) + "'";
}

}  // namespace

void RunFiles::input(const std::string& option, const std::string& path) {
  files_.push_back(File{option, path, false, false});
}

void RunFiles::output(const std::string& option, const std::string& path, bool make_parent) {
  files_.push_back(File{option, path, true, make_parent});
}

std::string RunFiles::check() {
  std::vector<Identity> ids;
  ids.reserve(files_.size());
  for (const File& f : files_) ids.push_back(identify(f.path));

  // Standard output, when it goes to a file: the console lands there.
  std::optional<Identity> stdout_id;
  struct stat st = {};
  // Only a regular file is compared; a terminal or pipe leaves stdout_id empty.
  if (fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
    Identity id;
    id.exists = true;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    stdout_id = id;
  }

  for (std::size_t i = 0; i < files_.size(); ++i) {
    const File& f = files_[i];
    const Identity& id = ids[i];
    if (id.directory) {
      return quoted(f.option, f.path) + " is a directory" +
             (f.output ? ", not a file that can be written" : ", not a file");
    }
    if (!f.output) {
      if (!id.exists) return quoted(f.option, f.path) + ": no such file";
      if (access(f.path.c_str(), R_OK) != 0) {
        return quoted(f.option, f.path) + ": cannot be read (" + std::strerror(errno) + ")";
      }
      continue;
    }
    for (std::size_t j = 0; j < files_.size(); ++j) {
      // Two outputs are compared once, from the later one: with outputs at 0 and 2, the clash is
      // reported at i = 2, j = 0. Inputs are compared wherever they stand in the list, since their
      // own turn ends before this loop.
      if (j == i || (files_[j].output && j > i) || !same_file(id, ids[j])) continue;
      if (!files_[j].output) {
        return quoted(f.option, f.path) + " is the file of " +
               quoted(files_[j].option, files_[j].path) + ": writing it would destroy it";
      }
      return quoted(f.option, f.path) + " is also the file of " +
             quoted(files_[j].option, files_[j].path) + ": one file cannot hold both";
    }
    if (stdout_id && same_file(id, *stdout_id)) {
      return quoted(f.option, f.path) + " is the file standard output goes to";
    }
  }

  // The directories first (another output may be written into one: --vcd
  // out/w.vcd --console-dir out), each missing level remembered.
  for (const File& f : files_) {
    if (!f.output || !f.make_parent) continue;
    const std::filesystem::path parent = std::filesystem::path(f.path).parent_path();
    std::vector<std::filesystem::path> missing;
    std::error_code ec;
    // Collects missing levels from the deepest up: for a/b/c with only a present, a/b/c then a/b,
    // so the reverse walk below creates a/b first.
    for (auto p = parent; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
      missing.push_back(p);
      // A root path is its own parent, so without this the climb would not end.
      if (p == p.parent_path()) break;
    }
    for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
      if (!std::filesystem::create_directory(*level, ec) || ec) {
        const std::string reason = ec ? ec.message() : "not created";
        discard_created();
        return quoted(f.option, parent.string()) + ": cannot create the directory (" + reason + ")";
      }
      created_.push_back(level->string());
    }
  }
  for (const File& f : files_) {
    if (!f.output) continue;
    struct stat before = {};
    // Must be asked before the open, which creates the file; otherwise a cleanup could delete a
    // file that was there earlier.
    const bool existed = stat(f.path.c_str(), &before) == 0;
    const int fd = ::open(f.path.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
      // Saved before the cleanup, whose own calls may change errno.
      const std::string reason = std::strerror(errno);
      discard_created();
      return quoted(f.option, f.path) + ": cannot be written (" + reason + ")";
    }
    ::close(fd);
    if (!existed) created_.push_back(f.path);
  }
  return "";
}

void RunFiles::discard_created() {
  // Latest first: the files, then the directories that held them.
  for (auto path = created_.rbegin(); path != created_.rend(); ++path) std::remove(path->c_str());
  // Makes a second call harmless.
  created_.clear();
}

std::string printable(const std::string& text) {
  std::string out;
  for (const char c : text) {
    // Unsigned, so a byte such as 0xC3 prints as \xc3 and not as a sign-extended negative number.
    const auto byte = static_cast<unsigned char>(c);
    // The backslash is escaped too, as \x5c, so a literal "\x0a" in the text cannot be mistaken
    // for an escaped newline.
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      out += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    }
  }
  return out;
}

}  // namespace runner
