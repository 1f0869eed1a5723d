/*
 * Keeps slots_ and order_ in step: an output's index stands in order_ exactly once while its slot
 * is filled, and not otherwise.
 */
#include "CommandQueue.h"

#include <algorithm>

void CommandQueue::add(BridgeCommand command) {
    const size_t output = command.output;
    std::optional<Slot>& slot = slots_[output];
    size_t superseded = 0;
    if (slot) {
        // Carries the count on: a third command in a row gets 2.
        superseded = slot->superseded + 1;
        // Its turn comes after the outputs whose commands came before it.
        order_.erase(std::find(order_.begin(), order_.end(), output));
    }
    slot = Slot{std::move(command), superseded};
    order_.push_back(output);
}

size_t CommandQueue::waiting() const {
    size_t count = 0;
    for (const size_t output : order_) count += 1 + slots_[output]->superseded;
    return count;
}

void CommandQueue::pop() {
    // Needs a non-empty queue; the slot is found through order_, so it is emptied first.
    slots_[order_.front()].reset();
    order_.pop_front();
}

void CommandQueue::clear() {
    for (auto& slot : slots_) slot.reset();
    order_.clear();
}
