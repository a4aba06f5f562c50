// The program that judges the output of each scheduled run (sync_trace --judge): started with
// its words and the run's standard output on its standard input, it exits 0 when the output is
// right and 1 when it is not; any other ending is the judge's own failure. It runs as
// sync_trace's child, outside any box, with no terminal: its standard output and error go to
// /dev/null, so that nothing it prints can be taken for the program's.
#ifndef PTHREAD_KIT_SYNC_TRACE_OUTPUT_JUDGE_HPP
#define PTHREAD_KIT_SYNC_TRACE_OUTPUT_JUDGE_HPP

#include <string>
#include <string_view>
#include <vector>

namespace sync_trace {

struct OutputJudge {
  std::string program;            // a path
  std::vector<std::string> args;  // its words after its name
};

// A judge's word after its others when the run was stopped before it ended: the output is
// what it printed so far.
inline constexpr const char* kCutWord = "--cut";

enum class JudgeVerdict { right, wrong, failed };

struct JudgeResult {
  JudgeVerdict verdict = JudgeVerdict::failed;
  std::string why;  // failed: what went wrong ("cannot start: ...", "exit status 3", ...)
};

JudgeResult judge_output(const OutputJudge& judge, std::string_view output, bool cut);

}  // namespace sync_trace

#endif
