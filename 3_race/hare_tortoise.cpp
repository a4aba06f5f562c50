#include "hare_tortoise.hpp"

#include <cstdio>
#include <limits>

#include "common/must.hpp"
#include "race_echo.hpp"

namespace {

constexpr int32_t kParticipants = 5;  // the driver and the four actors

int32_t saturating_add(int32_t distance, int32_t change) {
  const int64_t sum = static_cast<int64_t>(distance) + change;
  if (sum > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (sum < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(sum);
}

// Called with winner_lock held.
bool finish_reached(const race* run) {
  return run->turtle_dist >= run->finish_distance || run->hare_dist >= run->finish_distance;
}

bool race_over(race* run) {
  pthread_mutex_lock(&run->winner_lock);
  const bool over = finish_reached(run);
  pthread_mutex_unlock(&run->winner_lock);
  return over;
}

// A hand-over inside the move phase: the earlier step announces, the later one awaits.
void announce(pthread_mutex_t* lock, int32_t* done, pthread_cond_t* cond) {
  pthread_mutex_lock(lock);
  *done = 1;
  pthread_mutex_unlock(lock);
  pthread_cond_signal(cond);
}

void await(pthread_mutex_t* lock, const int32_t* done, pthread_cond_t* cond) {
  pthread_mutex_lock(lock);
  while (*done != 1) pthread_cond_wait(cond, lock);
  pthread_mutex_unlock(lock);
}

// The cycle every actor runs until its stop test finds the race over.
template <typename CheckPhaseWork, typename Step>
void take_part(race* run, CheckPhaseWork check_phase_work, Step step) {
  while (!race_over(run)) {
    check_phase_work();
    barrier_wait(&run->barrier_time);
    step();
    barrier_wait(&run->barrier_loop);
  }
}

void nothing() {}

void init_handover(pthread_mutex_t* lock, int32_t* done, pthread_cond_t* cond) {
  pthread_cond_init(cond, nullptr);
  pthread_mutex_init(lock, nullptr);
  *done = 0;
}

// The driver's stop test also settles the verdict.
bool decide(race* run, char* win) {
  pthread_mutex_lock(&run->winner_lock);
  if (run->turtle_dist >= run->finish_distance) {
    run->winner_decided = 1;
    *win = turtle_letter;
  } else if (run->hare_dist >= run->finish_distance) {
    run->winner_decided = 1;
    *win = hare_letter;
  }
  const int32_t winner = run->winner_decided;
  pthread_mutex_unlock(&run->winner_lock);
  return winner != 0;
}

}  // namespace

void* Randomizer(void* arg) {
  race* run = static_cast<race*>(arg);
  int32_t rep_count = 0;
  take_part(run, nothing, [&] {
    if (rep_count < run->repositioning_count && run->timeUnit == run->reposition[rep_count].time) {
      const Repositioning& record = run->reposition[rep_count];
      pthread_mutex_lock(&run->winner_lock);
      int32_t* distance = record.player == turtle_letter ? &run->turtle_dist : &run->hare_dist;
      *distance = saturating_add(*distance, record.distance);
      pthread_mutex_unlock(&run->winner_lock);
      ++rep_count;
    }
    announce(&run->repositiondone_t, &run->repositionDone, &run->repositionDoneCond);
  });
  return nullptr;
}

void* Hare(void* arg) {
  race* run = static_cast<race*>(arg);
  int64_t sleep_remain = 0;  // 64 bits: hare_sleep_time - 1 must not overflow
  take_part(run, nothing, [&] {
    await(&run->repositiondone_t, &run->repositionDone, &run->repositionDoneCond);
    if (sleep_remain > 0) {
      --sleep_remain;
    } else {
      pthread_mutex_lock(&run->winner_lock);
      const int64_t gap = static_cast<int64_t>(run->turtle_prev_dist) - run->turtle_dist;
      const bool close = gap < run->hare_turtle_distance_for_sleep;
      if (close || run->hare_sleep_time == 0) {
        run->hare_dist = saturating_add(run->hare_dist, run->hare_speed);
      }
      sleep_remain = close ? run->hare_sleep_time : static_cast<int64_t>(run->hare_sleep_time) - 1;
      pthread_mutex_unlock(&run->winner_lock);
    }
    announce(&run->haredone_t, &run->hareDone, &run->hareDoneCond);
  });
  return nullptr;
}

void* Turtle(void* arg) {
  race* run = static_cast<race*>(arg);
  take_part(
      run, [&] { run->turtle_prev_dist = run->turtle_dist; },
      [&] {
        await(&run->haredone_t, &run->hareDone, &run->hareDoneCond);
        pthread_mutex_lock(&run->winner_lock);
        run->turtle_dist = saturating_add(run->turtle_dist, run->tortoise_speed);
        pthread_mutex_unlock(&run->winner_lock);
        echo_turtle_line(stdout);
        announce(&run->turtledone_t, &run->turtleDone, &run->turtleDoneCond);
      });
  return nullptr;
}

void* Report(void* arg) {
  race* run = static_cast<race*>(arg);
  take_part(run, nothing, [&] {
    await(&run->turtledone_t, &run->turtleDone, &run->turtleDoneCond);
    if (!is_report_unit(run->timeUnit, run->printing_delay)) return;
    pthread_mutex_lock(&run->winner_lock);
    const int32_t hare = run->hare_dist;
    const int32_t turtle = run->turtle_dist;
    pthread_mutex_unlock(&run->winner_lock);
    echo_progress_line(stdout, hare, turtle, run->timeUnit);
  });
  return nullptr;
}

char init(race* run) {
  init_handover(&run->haredone_t, &run->hareDone, &run->hareDoneCond);
  pthread_mutex_init(&run->winner_lock, nullptr);
  init_handover(&run->repositiondone_t, &run->repositionDone, &run->repositionDoneCond);
  init_handover(&run->turtledone_t, &run->turtleDone, &run->turtleDoneCond);
  barrier_init(&run->barrier_loop, kParticipants);
  barrier_init(&run->barrier_time, kParticipants);
  run->winner_decided = 0;
  run->turtle_prev_dist = 0;
  run->timeUnit = -1;
  run->hare_dist = 0;
  run->turtle_dist = 0;

  void* (*const actors[])(void*) = {Turtle, Hare, Randomizer, Report};
  pthread_t threads[4];
  for (int k = 0; k < 4; ++k) must_start_thread(&threads[k], actors[k], run);

  char win = turtle_letter;
  while (!decide(run, &win)) {
    run->timeUnit += 1;
    run->hareDone = 0;
    run->repositionDone = 0;
    run->turtleDone = 0;
    barrier_wait(&run->barrier_time);
    barrier_wait(&run->barrier_loop);
  }
  for (pthread_t thread : threads) pthread_join(thread, nullptr);
  return win;
}
