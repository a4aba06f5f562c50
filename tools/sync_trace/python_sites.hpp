// The Python sites of a CPython program's trace (preload_python.hpp): each thread's
// python_code records make a table of the image's code objects, and each python_site stands for
// the call site of the thread's next call: that call's site becomes a Python site key
// (trace_model.hpp), named "threads.py:18 (consumer) in Queue.get". A python_site after a
// thread's last record is the site of its call in progress. A thread's first python_site with
// an outermost function of the program's own gives it its python_root.
#ifndef PTHREAD_KIT_SYNC_TRACE_PYTHON_SITES_HPP
#define PTHREAD_KIT_SYNC_TRACE_PYTHON_SITES_HPP

#include <cstddef>
#include <string>
#include <vector>

#include "trace_model.hpp"

namespace sync_trace {

// Rewrites the call sites of the image's events (one vector per thread, the image's threads
// from `first_thread` on) and names the Python sites in trace.site_names.
void attach_python_sites(Trace& trace, std::size_t image, std::size_t first_thread,
                         std::vector<std::vector<Event>>& events_of);

// "threads.py:18 (consumer) in Queue.get", or with `short_form` "threads.py:18".
std::string python_site_text(const PythonSite& site, bool short_form = false);

}  // namespace sync_trace

#endif
