// The update installer: downloads an offered release in the background, waits until no call is
// in progress, and quits; once the quit is certain it puts the new executable in place of the
// running one and starts it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dist/release.hpp"
#include "updater/process.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace dovrel::updater {

// What the updater is given by start-up. The background task works on a copy of it.
struct UpdaterSettings {
  std::string Current;           // version of the running program
  std::filesystem::path Dir;     // download folder: <settings>/updates
  std::function<bool()> InCall;  // may be empty
  // Asks the program to quit and, once the quit is certain, to run `next`: it puts the new
  // executable in place and starts it. A refused quit leaves the download where it is, and the
  // install waits for the next moment without a call. May be empty: then the install happens
  // at once and nothing quits.
  std::function<void(Successor next)> Quit;
  std::function<void(const std::string&)> Notify;  // may be empty

  dist::PublicKey Key;                    // the release key (start-up passes buildKey's result)
  std::filesystem::path Exe;              // the executable to replace; empty: the running one
  std::chrono::milliseconds Poll{15000};  // how often a call in progress is looked at again
  std::chrono::milliseconds Grace{5000};  // quiet time after the last call before installing
};

class Updater : public UpdaterSettings {
 public:
  Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;
  // Stops a task that is waiting or downloading (it installs nothing after this) and waits
  // briefly for it to end. A task held up in a callback is left to finish on its own: it uses
  // only its own copy of the settings.
  ~Updater();

  // Takes a release (or none) and returns at once; a newer one is downloaded, verified and
  // installed by a background task. Offers that come while a task runs are dropped.
  void Offer(const Context& ctx, const std::optional<dist::Release>& release);

  // The waiting and installing part of the task.
  void installWhenIdle(const std::string& version);

  // Puts the file at newPath in place of the executable and starts it.
  Status Install(const std::filesystem::path& newPath);

  // Removes the executable that an earlier update set aside. Errors are ignored.
  void Cleanup();

  // True while a download, a wait or an install is under way.
  bool busy() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Moves src to dst: a rename, or a copy (dst gets mode 0755) and the removal of src.
Status moveFile(const std::filesystem::path& src, const std::filesystem::path& dst);

}  // namespace dovrel::updater
