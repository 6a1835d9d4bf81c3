// CPU time of this process's threads by name, for kvrecord's figures. The
// time a group of threads spent between two readings is summed thread by
// thread: a thread that ended in between counts for nothing (its time is
// in the process's total only), one that started in between for all of its
// time. Summing whichever threads live at each reading and subtracting went
// negative when a thread of the first reading had ended by the second.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <utility>

namespace kv::kvrecord {

class ThreadCpu {
 public:
  // The CPU seconds of every thread of this process whose name is one of names.
  static ThreadCpu read(std::initializer_list<const char*> names);

  // The seconds the threads of later spent since this reading (never negative).
  double secondsUntil(const ThreadCpu& later) const;

 private:
  // A thread is its id and its start time (in clock ticks since boot), so
  // an id that the kernel gave again to a new thread is another thread.
  std::map<std::pair<int64_t, uint64_t>, double> seconds_;
};

}  // namespace kv::kvrecord
