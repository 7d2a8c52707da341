// Runs the user's program for a change event (`on_change`): without a shell,
// with the event's address as its only argument and the event in its
// environment (EventEnvironment, added to this process's own), standard input
// from /dev/null and standard output and error this process's. The program
// starts with every signal at its default disposition, an empty signal mask
// (whatever this process ignores or blocks), no open descriptor beyond 0, 1
// and 2, and in a process group of its own, which is killed whole when the
// program runs longer than the limit.
#ifndef VORLA_ON_CHANGE_H_
#define VORLA_ON_CHANGE_H_

#include <chrono>
#include <string>

#include "vorla/change_event.h"

namespace vorla {

inline constexpr std::chrono::seconds kProgramLimit{60};

// Runs `program` for `event` and waits for it, at most `limit`. Returns why
// it failed, as a log line's message, or empty when it exited with status 0:
// "事件通知程序失败：退出状态N（...）", "...被信号N终止（...）",
// "...运行超过60秒，已终止（...）", "...无法启动，REASON（...）", the
// parentheses holding Describe(event).
std::string RunOnChange(const std::string& program, const ChangeEvent& event,
                        std::chrono::milliseconds limit = kProgramLimit);

}  // namespace vorla

#endif  // VORLA_ON_CHANGE_H_
