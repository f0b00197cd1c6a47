// The recording shell of the controller's tests: the headless shell on the test's clock,
// with every operation written down as one line ("Show main", "SetURL main /?platform=linux").
#pragma once

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "headless/headless_shell.hpp"

namespace dovrel::testkit {

class FakeShell : public headless::HeadlessShell {
 public:
  FakeShell() {
    setRealTimers(false);
    setEvents([this](const std::string& op, const nlohmann::json& args) {
      std::string line = op;
      for (const auto& a : args)
        line += " " + (a.is_string() ? a.get<std::string>() : a.dump());
      std::lock_guard lock(mu_);
      calls_.push_back(line);
    });
  }

  // The answers of the next questions, in turn (none: the question's cancel button); after
  // them, the answer set with setAnswer.
  void answerInTurn(std::vector<std::optional<int>> answers) {
    std::lock_guard lock(mu_);
    answers_.assign(answers.begin(), answers.end());
  }
  int Ask(const app::Question& q) override {
    {
      std::lock_guard lock(mu_);
      if (!answers_.empty()) {
        setAnswer(answers_.front());
        answers_.pop_front();
      }
    }
    return HeadlessShell::Ask(q);
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  // How many calls are `call` or begin with it and more arguments.
  std::size_t count(const std::string& call) {
    std::lock_guard lock(mu_);
    return std::count_if(calls_.begin(), calls_.end(), [&](const std::string& c) {
      return c == call || c.rfind(call + " ", 0) == 0;
    });
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::deque<std::optional<int>> answers_;
};

}  // namespace dovrel::testkit
