#include "submissions.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace grade_testing {

namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The kit's barrier_wait: its two phases, each under the lock.
const std::string kTwoPhaseWait =
    "  pthread_mutex_lock(&barrier->lock);\n"
    "  pass_phase(barrier, &barrier->count, &barrier->reached_generation, "
    "&barrier->barrier_reached);\n"
    "  pthread_mutex_unlock(&barrier->lock);\n"
    "\n"
    "  pthread_mutex_lock(&barrier->lock);\n"
    "  pass_phase(barrier, &barrier->leaving, &barrier->leaving_generation, "
    "&barrier->barrier_leaving);\n"
    "  pthread_mutex_unlock(&barrier->lock);\n";

}  // namespace

void make_submission(const std::string& dir, const Mistake& mistake) {
  const fs::path kit(SOURCE_DIR);
  const fs::path target = fs::path(dir) / mistake.name;
  for (const char* sub : {"2_barrier", "3_race", "common"}) {
    fs::create_directories(target / sub);
    for (const auto& entry : fs::directory_iterator(kit / sub))
      fs::copy_file(entry.path(), target / sub / entry.path().filename());
  }
  fs::copy_file(kit / "nlocks.cpp", target / "nlocks.cpp");
  for (const Replacement& r : mistake.replacements) {
    const fs::path file = target / r.file;
    std::string text = read_text(file);
    const std::size_t at = text.find(r.from);
    if (at == std::string::npos)
      throw std::runtime_error(mistake.name + ": the kit's " + r.file +
                               " no longer has: " + r.from);
    text.replace(at, r.from.size(), r.to);
    write_text(file, text);
  }
  for (const std::string& file : mistake.removed) {
    if (!fs::remove(target / file))
      throw std::runtime_error(mistake.name + ": the kit has no " + file);
  }
}

const std::vector<Mistake>& typical_mistakes() {
  static const std::vector<Mistake> mistakes = {
      {"correct", {}},
      // The waiter tests once: a spurious wake-up lets it through.
      {"barrier_if",
       {{"2_barrier/barrier.cpp", "while (*generation == mine) {", "if (*generation == mine) {"}}},
      // One phase and a count reset: a waiter that wakes after the next use began waits on.
      {"barrier_one_phase",
       {{"2_barrier/barrier.cpp", kTwoPhaseWait,
         "  pthread_mutex_lock(&barrier->lock);\n"
         "  barrier->count += 1;\n"
         "  if (barrier->count == barrier->NTHREADS) {\n"
         "    barrier->count = 0;\n"
         "    pthread_cond_broadcast(&barrier->barrier_reached);\n"
         "  } else {\n"
         "    while (barrier->count != 0) pthread_cond_wait(&barrier->barrier_reached, "
         "&barrier->lock);\n"
         "  }\n"
         "  pthread_mutex_unlock(&barrier->lock);\n"}}},
      // One waiter released of several.
      {"barrier_signal",
       {{"2_barrier/barrier.cpp", "pthread_cond_broadcast(cond);", "pthread_cond_signal(cond);"}}},
      // The use completes one arrival early.
      {"barrier_off_by_one",
       {{"2_barrier/barrier.cpp", "if (*arrivals == barrier->NTHREADS) {",
         "if (*arrivals == barrier->NTHREADS - 1) {"}}},
      // lock_release gives back a lock nobody holds without a word.
      {"wrapper_no_check",
       {{"3_race/checked_wrappers.hpp",
         "  checked_sync_check_held(lock, \"lock_release on unlocked lock!\");\n", ""}}},
      // Worker 0 reads worker 1's sum before they meet.
      {"sum_before_barrier",
       {{"2_barrier/barrier-testcase4.cpp",
         "      barrier_wait(&barrier1);\n      sum[0] += sum[1];",
         "      sum[0] += sum[1];\n      barrier_wait(&barrier1);"}}},
      // The counters are printed before the workers are joined.
      {"counters_before_join",
       {{"nlocks.cpp",
         "  for (pthread_t thread : threads) pthread_join(thread, nullptr);\n"
         "  for (int32_t counter : data) std::printf(\"%d\\n\", counter);",
         "  for (int32_t counter : data) std::printf(\"%d\\n\", counter);\n"
         "  for (pthread_t thread : threads) pthread_join(thread, nullptr);"}}},
      // The turtle awaits the hare's step with `if`.
      {"race_if_for_while",
       {{"3_race/hare_tortoise.cpp",
         "        await(&run->haredone_t, &run->hareDone, &run->hareDoneCond);\n"
         "        pthread_mutex_lock(&run->winner_lock);",
         "        pthread_mutex_lock(&run->haredone_t);\n"
         "        if (run->hareDone != 1) pthread_cond_wait(&run->hareDoneCond, "
         "&run->haredone_t);\n"
         "        pthread_mutex_unlock(&run->haredone_t);\n"
         "        pthread_mutex_lock(&run->winner_lock);"}}},
      // A barrier on the platform's own: only barrier.own is lost.
      {"barrier_platform",
       {{"2_barrier/barrier.hpp", "typedef struct barrier_t {\n",
         "typedef struct barrier_t {\n  pthread_barrier_t platform;\n"},
        {"2_barrier/barrier.cpp", "  pthread_cond_init(&barrier->barrier_reached, nullptr);\n}",
         "  pthread_cond_init(&barrier->barrier_reached, nullptr);\n"
         "  pthread_barrier_init(&barrier->platform, nullptr, static_cast<unsigned>(nthreads));\n"
         "}"},
        {"2_barrier/barrier.cpp", "void barrier_wait(barrier_t* barrier) {\n" + kTwoPhaseWait + "}",
         "void barrier_wait(barrier_t* barrier) {\n"
         "  pthread_barrier_wait(&barrier->platform);\n"
         "}\n"
         "\n"
         "void unused_two_phase(barrier_t* barrier) {\n"
         "  pthread_mutex_lock(&barrier->lock);\n"
         "  pass_phase(barrier, &barrier->count, &barrier->reached_generation, "
         "&barrier->barrier_reached);\n"
         "  pthread_mutex_unlock(&barrier->lock);\n"
         "}"}}},
      // Waiters that spin on the lock instead of sleeping on the condition.
      {"barrier_spin",
       {{"2_barrier/barrier.cpp",
         "  while (*generation == mine) {\n    pthread_cond_wait(cond, &barrier->lock);\n  }",
         "  while (*generation == mine) {\n    pthread_mutex_unlock(&barrier->lock);\n"
         "    pthread_mutex_lock(&barrier->lock);\n  }"}}},
      // The wrappers' header left out, and race_sim, which does not need it, not including it.
      {"race_no_wrappers",
       {{"3_race/hare_tortoise_runner.cpp", "#include \"checked_sync.hpp\"\n", ""}},
       {"3_race/checked_sync.hpp"}},
      // A file that does not compile.
      {"counters_no_compile",
       {{"nlocks.cpp", "pthread_join(thread, nullptr);", "pthread_join(thread nullptr);"}}},
  };
  return mistakes;
}

namespace {

constexpr const char* kRace = "3_race/hare_tortoise.cpp";

// The Hare no longer waits for the Randomizer.
const Replacement kHareUnawaited = {
    kRace,
    "    await(&run->repositiondone_t, &run->repositionDone, &run->repositionDoneCond);\n"
    "    if (sleep_remain > 0) {",
    "    if (sleep_remain > 0) {"};

// The Randomizer waits for the hand-over named.
Replacement randomizer_awaits(const std::string& lock, const std::string& flag,
                              const std::string& cond) {
  return {kRace, "  take_part(run, nothing, [&] {\n    if (rep_count <",
          "  take_part(run, nothing, [&] {\n    await(&run->" + lock + ", &run->" + flag +
              ", &run->" + cond + ");\n    if (rep_count <"};
}

const std::string kReportAwait =
    "    await(&run->turtledone_t, &run->turtleDone, &run->turtleDoneCond);\n"
    "    if (!is_report_unit";

// The Report's sample of the two distances.
const std::string kReportSample =
    "    pthread_mutex_lock(&run->winner_lock);\n"
    "    const int32_t hare = run->hare_dist;\n"
    "    const int32_t turtle = run->turtle_dist;\n"
    "    pthread_mutex_unlock(&run->winner_lock);\n";

const std::string kTurtleAwait =
    "        await(&run->haredone_t, &run->hareDone, &run->hareDoneCond);\n"
    "        pthread_mutex_lock(&run->winner_lock);\n"
    "        run->turtle_dist";

}  // namespace

const std::vector<Mistake>& permitted_race_sims() {
  static const std::vector<Mistake> variants = {
      // The Randomizer after the Turtle's move: Hare, Turtle, Randomizer, then the Report.
      {"race_randomizer_last",
       {kHareUnawaited,
        randomizer_awaits("turtledone_t", "turtleDone", "turtleDoneCond"),
        {kRace, kReportAwait,
         "    await(&run->repositiondone_t, &run->repositionDone, &run->repositionDoneCond);\n"
         "    if (!is_report_unit"}}},
      // The Randomizer between the Hare's step and the Turtle's move.
      {"race_randomizer_between",
       {kHareUnawaited,
        randomizer_awaits("haredone_t", "hareDone", "hareDoneCond"),
        {kRace, kTurtleAwait,
         "        await(&run->repositiondone_t, &run->repositionDone, &run->repositionDoneCond);\n"
         "        pthread_mutex_lock(&run->winner_lock);\n"
         "        run->turtle_dist"}}},
      // The Report samples the distances as the unit begins, before any change.
      {"race_report_first",
       {{kRace,
         "  take_part(run, nothing, [&] {\n" + kReportAwait +
             "(run->timeUnit, run->printing_delay)) return;\n" + kReportSample,
         "  int32_t hare = 0;\n"
         "  int32_t turtle = 0;\n"
         "  const auto sample = [&] {\n"
         "    pthread_mutex_lock(&run->winner_lock);\n"
         "    hare = run->hare_dist;\n"
         "    turtle = run->turtle_dist;\n"
         "    pthread_mutex_unlock(&run->winner_lock);\n"
         "  };\n"
         "  take_part(run, sample, [&] {\n" +
             kReportAwait + "(run->timeUnit, run->printing_delay)) return;\n"}}},
      // The Report samples after the Hare's step and before the Turtle's move, which waits for
      // it; the two lines then come in either order.
      {"race_report_between",
       {{kRace,
         kReportAwait + "(run->timeUnit, run->printing_delay)) return;\n" + kReportSample +
             "    echo_progress_line(stdout, hare, turtle, run->timeUnit);\n",
         "    await(&run->haredone_t, &run->hareDone, &run->hareDoneCond);\n"
         "    const bool reports = is_report_unit(run->timeUnit, run->printing_delay);\n" +
             kReportSample +
             "    announce(&run->turtledone_t, &run->turtleDone, &run->turtleDoneCond);\n"
             "    if (reports) echo_progress_line(stdout, hare, turtle, run->timeUnit);\n"},
        {kRace, kTurtleAwait,
         "        await(&run->turtledone_t, &run->turtleDone, &run->turtleDoneCond);\n"
         "        pthread_mutex_lock(&run->winner_lock);\n"
         "        run->turtle_dist"},
        {kRace,
         "        echo_turtle_line(stdout);\n"
         "        announce(&run->turtledone_t, &run->turtleDone, &run->turtleDoneCond);\n",
         "        echo_turtle_line(stdout);\n"}}},
      // Neither the Hare nor the Report waits for anyone: the Randomizer's record lands anywhere
      // in the unit, and the Report samples at any moment of it.
      {"race_unordered", {kHareUnawaited, {kRace, kReportAwait, "    if (!is_report_unit"}}},
  };
  return variants;
}

const nlohmann::json& learner(const nlohmann::json& grades, const std::string& name) {
  for (const auto& g : grades.at("learners"))
    if (g.at("learner") == name) return g;
  throw std::runtime_error("no learner " + name);
}

const nlohmann::json& check(const nlohmann::json& grade, const std::string& id) {
  for (const auto& part : grade.at("parts"))
    for (const auto& c : part.at("checks"))
      if (c.at("id") == id) return c;
  throw std::runtime_error("no check " + id);
}

}  // namespace grade_testing
