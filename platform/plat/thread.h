#pragma once
// Threads with a waitable handle, as _beginthreadex gives them: the handle
// is signalled when the thread's procedure returns (WaitForObject and
// WaitForObjects take it beside events and mutexes), its exit code reads
// kStillActive (259) while the thread runs, and it is closed with
// CloseKHandle (the thread runs on when its handle is closed).
//
// No thread is ever killed: a thread stopped in the middle of its work
// could leave a lock held or a structure half written for ever. Where a
// caller gives up on a thread (TerminateThread on the original), it
// abandons it: the thread is left to run to its end, unseen, and its handle
// reads from then on as the handle of a thread ended with the given code.
// Whatever an abandoned thread still uses must stay alive; the callers see
// to that.
#include <cstdint>
#include <functional>
#include <string_view>

#include "plat/kobj.h"
#include "plat/process.h"

namespace plat {

// The procedure of a thread; its result is the thread's exit code.
using ThreadProc = std::function<uint32_t()>;

// Starts `proc` on a new thread. `name` (optional) names the thread for the
// system tools: the kernel keeps its first 15 bytes. The thread's kernel id
// goes to `id` when given. A null handle with the last error 8 when the
// system gives no thread.
KHandle StartThread(ThreadProc proc, ThreadId* id = nullptr, std::string_view name = {});

// GetExitCodeThread: kStillActive while the thread runs, then its
// procedure's result (or the code given to AbandonThread). False with 6 for
// a handle that is no thread's.
bool GetThreadExitCode(KHandle thread, uint32_t* code);

// The kernel id of the thread behind the handle; 0 (last error 6) for a
// handle that is no thread's.
ThreadId ThreadIdOf(KHandle thread);

// Stands in for TerminateThread: a running thread is abandoned (one line on
// stderr names it); its handle becomes signalled and its exit code reads
// `exit_code`. A thread that has ended already keeps its code. True; false
// with 6 for a handle that is no thread's.
bool AbandonThread(KHandle thread, uint32_t exit_code);

// Names the calling thread (first 15 bytes kept by the kernel).
void SetCurrentThreadName(std::string_view name);

}  // namespace plat
