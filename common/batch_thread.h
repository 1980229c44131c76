// Helper threads that must not take the processor from the thread they serve.
#pragma once

namespace Vardent {

// Makes the calling thread a batch thread (SCHED_BATCH): waking it, or
// creating it, does not preempt the thread that did so, which would
// otherwise wait for a processor again on a busy machine. For helpers that
// work ahead of or beside one thread the process waits for. Nothing happens
// where the system refuses.
void RunAsBatchThread();

}  // namespace Vardent
