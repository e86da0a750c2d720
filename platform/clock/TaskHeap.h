#pragma once
// The pending tasks of a timeline, earliest first, equal times in posting order.
// Storage is reserved up front so pushing never allocates within the reserve.
// Not locked: the owning timeline guards it.
#include "platform/clock/Clock.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orva::platform::detail {

struct TimedTask {
    uint64_t atUs = 0;
    uint64_t seq = 0;
    Timeline::Fn fn = nullptr;
    void* context = nullptr;
    uint64_t arg = 0;
};

class TaskHeap {
public:
    explicit TaskHeap(size_t reserve) { tasks_.reserve(reserve); }

    void reserve(size_t n) { tasks_.reserve(n); }
    size_t capacity() const { return tasks_.capacity(); }
    size_t size() const { return tasks_.size(); }
    bool empty() const { return tasks_.empty(); }
    const TimedTask& top() const { return tasks_.front(); }

    void push(uint64_t atUs, Timeline::Fn fn, void* context, uint64_t arg) {
        tasks_.push_back(TimedTask{atUs, nextSeq_++, fn, context, arg});
        std::push_heap(tasks_.begin(), tasks_.end(), Later{});
    }

    TimedTask pop() {
        std::pop_heap(tasks_.begin(), tasks_.end(), Later{});
        TimedTask t = tasks_.back();
        tasks_.pop_back();
        return t;
    }

    // Removes every task with this context; returns how many.
    size_t removeContext(void* context) {
        const auto end = std::remove_if(tasks_.begin(), tasks_.end(),
                                        [context](const TimedTask& t) { return t.context == context; });
        const auto removed = static_cast<size_t>(tasks_.end() - end);
        tasks_.erase(end, tasks_.end());
        std::make_heap(tasks_.begin(), tasks_.end(), Later{});
        return removed;
    }

    void clear() { tasks_.clear(); }

private:
    // Heap order: the "largest" element is the earliest task.
    struct Later {
        bool operator()(const TimedTask& a, const TimedTask& b) const {
            return a.atUs != b.atUs ? a.atUs > b.atUs : a.seq > b.seq;
        }
    };
    std::vector<TimedTask> tasks_;
    uint64_t nextSeq_ = 0;
};

}  // namespace orva::platform::detail
