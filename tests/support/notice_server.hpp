// The tests' own notification server (notice_server.cpp) as a process on the session bus of the
// test: started with the object, ended when it goes. The test builds it and names it through
// DOVREL_NOTICE_SERVER.
#pragma once

#include "support/json.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace dovrel::testkit {

#ifdef DOVREL_NOTICE_SERVER
class NoticeServer {
 public:
  NoticeServer()
      : pipe_(::popen((std::string(DOVREL_NOTICE_SERVER) + " '" + file_.string() + "'").c_str(),
                      "w")) {}
  ~NoticeServer() {
    command("quit");
    ::pclose(pipe_);
  }
  NoticeServer(const NoticeServer&) = delete;
  NoticeServer& operator=(const NoticeServer&) = delete;

  // "action ID KEY" or "closed ID": the server emits that signal.
  void command(const std::string& line) {
    std::fputs((line + "\n").c_str(), pipe_);
    std::fflush(pipe_);
  }
  // Every call the server got so far, in order.
  std::vector<jsonutil::Json> calls() const {
    std::vector<jsonutil::Json> out;
    std::ifstream in(file_);
    for (std::string line; std::getline(in, line);)
      out.push_back(parse(line));
    return out;
  }
  // True while a process owns the notification server's name on the session bus.
  static bool owned() {
    return run("gdbus call --session --dest org.freedesktop.DBus --object-path "
               "/org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner "
               "org.freedesktop.Notifications 2>/dev/null")
        .starts_with("(true,)");
  }

 private:
  TempDir dir_;
  std::filesystem::path file_ = dir_ / "calls.jsonl";
  FILE* pipe_;
};
#endif

}  // namespace dovrel::testkit
