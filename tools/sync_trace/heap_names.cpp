/*
 * Names objects in passes over one list, and the results keep the input order. Every object is
 * first indexed by kind and address, then each is matched to the struct member that accounts for
 * the most indexed objects. The index must be complete before the matching starts, or the scores
 * would depend on input order. Matched objects are named by struct path, the others by kind and
 * call site, and a last pass numbers the names.
 */
#include "heap_names.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <tuple>

namespace sync_trace {
namespace {

using Struct = ImageNamer::PointedStruct;

// An object placed as a member of an instance of a struct.
struct Placement {
  // Points into the caller's HeapObject::structs, so a placement must not outlive that list.
  const Struct* type = nullptr;
  uint64_t base = 0;
  std::string path;
  int score = 0;
};

// The image's objects by kind and address, for counting what a placement explains.
using ObjectIndex = std::set<std::pair<ObjectKind, uint64_t>>;

// With a mutex at offset 0 and a condition at offset 40, base 0x1000 scores 2 if the index has a
// mutex at 0x1000 and a condition at 0x1028, and 1 if only the mutex is there.
int explained(const ObjectIndex& index, const Struct& type, uint64_t base) {
  int count = 0;
  for (const ImageNamer::Member& m : type.objects) count += index.count({m.kind, base + m.offset});
  return count;
}

// The struct member that explains the object best, when one does without a rival.
std::optional<Placement> place(const ObjectIndex& index, const HeapObject& object) {
  std::optional<Placement> best;
  // Set while another type or path ties with the best score. The object then gets no placement
  // rather than an arbitrary one; a later, higher score clears it.
  bool rival = false;
  for (const Struct& type : object.structs) {
    for (const ImageNamer::Member& member : type.objects) {
      // The offset test keeps the subtraction below from wrapping around zero.
      if (member.kind != object.kind || member.offset > object.address) continue;
      const uint64_t base = object.address - member.offset;
      const int score = explained(index, type, base);
      // The same type and path met again, as when a struct is listed twice, is no rival.
      if (best && score == best->score &&
          (best->type->type != type.type || best->path != member.path)) {
        rival = true;
      } else if (!best || score > best->score) {
        best = Placement{&type, base, member.path, score};
        rival = false;
      }
    }
  }
  if (!best || rival) return std::nullopt;
  return best;
}

std::string first_site(const HeapObject& object) {
  // min_element below needs at least one site to dereference.
  if (object.sites.empty()) return "an unknown site";
  // Source order: by file, then by line as a number.
  const auto key = [](const std::string& site) {
    const std::size_t colon = site.rfind(':');
    const bool has_line = colon != std::string::npos && colon + 1 < site.size() &&
                          site.find_first_not_of("0123456789", colon + 1) == std::string::npos;
    // Comparing lines as numbers puts "bank.c:9" before "bank.c:17"; sites without a line number
    // sort last.
    return std::make_tuple(has_line ? 0 : 1, has_line ? site.substr(0, colon) : site,
                           has_line ? std::stol(site.substr(colon + 1)) : 0L);
  };
  return *std::min_element(
      object.sites.begin(), object.sites.end(),
      [&](const std::string& a, const std::string& b) { return key(a) < key(b); });
}

}  // namespace

const char* kind_word(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::mutex:
      return "mutex";
    case ObjectKind::condition:
      return "cond";
    case ObjectKind::barrier:
      return "barrier";
    case ObjectKind::thread:
      return "thread";
    case ObjectKind::rwlock:
      return "rwlock";
    case ObjectKind::semaphore:
      return "sem";
    case ObjectKind::futex:
      return "futex";
    case ObjectKind::spinlock:
      return "spin";
    case ObjectKind::once:
      return "once";
  }
  return "object";
}

std::vector<std::string> heap_names(const std::vector<HeapObject>& objects) {
  ObjectIndex index;
  for (const HeapObject& object : objects) index.insert({object.kind, object.address});
  std::vector<std::optional<Placement>> placed(objects.size());
  for (std::size_t i = 0; i < objects.size(); ++i) placed[i] = place(index, objects[i]);
  // An instance inside another placed instance is named through it: by (type, base), the
  // outer instance's path to it (the first such outer one).
  std::map<std::pair<std::string, uint64_t>, std::string> inside;
  for (const std::optional<Placement>& outer : placed) {
    if (!outer) continue;
    for (const ImageNamer::Member& inner : outer->type->structs) {
      // Skipping the outer's own type keeps a struct from being named as a part of itself.
      if (inner.type == outer->type->type) continue;
      // An outer "race" at 0x1000 with ".barrier_time" at offset 64 maps that inner type at 0x1040
      // to "race.barrier_time". emplace keeps the first entry for a key.
      inside.emplace(std::make_pair(inner.type, outer->base + inner.offset),
                     outer->type->type + inner.path);
    }
  }
  const auto prefix = [&](const Placement& p) {
    const auto it = inside.find({p.type->type, p.base});
    return it == inside.end() ? p.type->type : it->second;
  };
  std::vector<std::string> names(objects.size());
  for (std::size_t i = 0; i < objects.size(); ++i) {
    names[i] = placed[i]
                   ? prefix(*placed[i]) + placed[i]->path
                   : fmt::format("{} at {}", kind_word(objects[i].kind), first_site(objects[i]));
  }
  // One name for several: numbered in address order (a site's objects always are, as before).
  std::map<std::string, std::vector<std::size_t>> sharing;
  for (std::size_t i = 0; i < objects.size(); ++i) sharing[names[i]].push_back(i);
  std::vector<std::string> numbered = names;
  for (auto& [name, members] : sharing) {
    std::sort(members.begin(), members.end(), [&](std::size_t a, std::size_t b) {
      return objects[a].address < objects[b].address;
    });
    for (std::size_t rank = 0; rank < members.size(); ++rank) {
      const std::size_t i = members[rank];
      if (placed[i]) {
        if (members.size() > 1) numbered[i] = fmt::format("{}#{}", name, rank + 1);
      } else {
        // Unplaced objects carry a rank even when alone, so "mutex at bank.c:17" becomes "mutex#1
        // at bank.c:17", while a placed name that nothing shares stays bare.
        numbered[i] = fmt::format("{}#{} at {}", kind_word(objects[i].kind), rank + 1,
                                  first_site(objects[i]));
      }
    }
  }
  return numbered;
}

}  // namespace sync_trace
