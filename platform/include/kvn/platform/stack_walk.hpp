#pragma once

#include <cstddef>
#include <cstdint>

namespace kvn::platform {

// The registers of a frame by their DWARF numbers on x86-64: rax, rdx, rcx, rbx, rsi, rdi, rbp,
// rsp, r8 to r15, then the pc.
struct frame_registers
{
    static constexpr int count = 17;
    static constexpr int sp = 7;
    static constexpr int pc = 16;
    std::uint64_t value[count];
};

// The registers of a signal's context (the third argument of an SA_SIGINFO handler).
frame_registers registers_of_context(const void * signal_context) noexcept;

// The addresses of the stack that `start` stands in, innermost first, at most capacity: start's pc,
// then the return address of each caller, found through the unwind tables (.eh_frame) of the
// loaded objects. A pc in no code those describe (0, unmapped, the kernel's, data) is taken for a
// call through a bad pointer: the walk goes on from the return address the call left at sp when
// that one lies in described code. Every read of memory outside the walk's own locals goes
// through the kernel (a copy, or a pipe of the walk's own where a sandbox refuses the copy), so
// that an address without access ends the walk instead of faulting: a spoilt stack shortens the
// list, nothing more. Allocates nothing, takes no lock and leaves errno as it was: a fault handler
// may call it, on several threads at once.
// `interrupted`, when given, tells for each address whether it is an instruction the thread was
// stopped at (start's pc, and the pc a signal's frame holds) rather than a return address. A
// return address follows its call, which may be its function's last instruction (a call that
// never returns): the byte before it is the caller's.
std::size_t walk_stack(const frame_registers & start, void ** addresses, std::size_t capacity,
                       bool * interrupted = nullptr) noexcept;

// Called as fault reports are set up, outside any handler: where a system-call filter is in force,
// walks read through a pipe from the first, for such a filter may end the process on the copy of
// memory instead of refusing it, and the report would end there.
void choose_memory_reader() noexcept;

} // namespace kvn::platform
