// pthread_grade's command line: one learner's submission, a whole class, shards of a class and
// their merge, and the default rubric. See pthread_grade(1).
//
//   pthread_grade SUBMISSION [--rubric FILE] [--seed S] [--explore N] [--jobs N] [--keep DIR]
//                 [--html FILE] [--gradescope FILE] [--junit FILE] [--json FILE]
//   pthread_grade --class DIR [--shard K/N] [--csv FILE] [--html FILE] [--json FILE]
//                 [--gradescope-dir DIR2] [...]
//   pthread_grade --merge SHARD.json... [--csv FILE] [--html FILE] [--json FILE]
//   pthread_grade --print-rubric
//
// Exit status: 0 every check of the submission passed (--class, --merge: every submission was
// read and graded); 1 some did not (some submission could not be read); 2 usage, or a rubric
// refused; 3 a program grading needs (g++, sync_trace, race_check, the shepherd) is not there;
// 4 an output could not be written; 128+N ended by signal N.
#ifndef PTHREAD_KIT_TOOLS_PTHREAD_GRADE_CLI_HPP
#define PTHREAD_KIT_TOOLS_PTHREAD_GRADE_CLI_HPP

namespace pthread_grade {

int run_pthread_grade(int argc, char** argv);

}  // namespace pthread_grade

#endif
