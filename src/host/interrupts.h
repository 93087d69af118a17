// Holding off what would end the process (a signal, Ctrl+C, a closing console) while a step that
// must not be cut short runs: the state the interrupt handler acts on is being changed, or the
// file is being overwritten. What came meanwhile ends the process as soon as the last hold ends.
#pragma once

namespace kestrelle::host {

// Defined by each platform. Holds nest: only the outermost release lets interrupts in again.
void holdInterrupts();
void releaseInterrupts();

class InterruptHold {
 public:
  InterruptHold() { holdInterrupts(); }
  InterruptHold(const InterruptHold&) = delete;
  InterruptHold& operator=(const InterruptHold&) = delete;
  ~InterruptHold() { releaseInterrupts(); }
};

}  // namespace kestrelle::host
