#pragma once
// Counting heap allocations in a test executable. Linking the
// orva_allocation_counter object library replaces the global operator new and
// delete of that executable; nothing is counted until a switch is on.
#include <cstddef>

namespace orva::test::allocations {

// Count allocations made on the calling thread only.
void countOnThisThread(bool on);
// Count allocations made on any thread.
void countEverywhere(bool on);
void reset();
size_t count();

// Counts on every thread for its lifetime, from zero.
class Scope {
public:
    Scope() {
        reset();
        countEverywhere(true);
    }
    ~Scope() { countEverywhere(false); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    size_t allocations() const { return count(); }
};

}  // namespace orva::test::allocations
