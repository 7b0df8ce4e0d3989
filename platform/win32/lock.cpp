// Win32 backend: critical sections inside a structured-exception guard.
//
// GCC has no __try, so the guard is built from a vectored exception handler
// and a per-thread guard frame. Entering the guard records a jump target
// (GuardSave below) in a frame that a TLS slot points to. When an exception
// reaches the handler on a thread whose frame is armed, the handler disarms
// it and redirects the faulting context to a resume routine, returning
// EXCEPTION_CONTINUE_EXECUTION, so that the system finishes its dispatch
// normally; the resume routine then jumps back to the guard, which reports
// the fault. On x86 the frame-based handler chain (fs:[0]) still names the
// frames that were jumped over, so the guard puts back the value it saw on
// entry. Only system code runs between the guard and the fault: no
// destructor is skipped.
#include "platform/os_lock.h"
#include "platform/seam.h"

#include <windows.h>

#include <cstdlib>

namespace Os {
namespace {

static_assert(sizeof(CRITICAL_SECTION) == sizeof(::CRITICAL_SECTION), "critical section storage");
static_assert(alignof(CRITICAL_SECTION) >= alignof(::CRITICAL_SECTION), "critical section alignment");

::CRITICAL_SECTION* Native(CRITICAL_SECTION* section) { return reinterpret_cast<::CRITICAL_SECTION*>(section); }

// The code of the exception that the seam raises for an injected fault.
constexpr DWORD kInjectedFault = 0xE0515F01;

// GuardSave(registers) keeps what a caller may rely on across a call (the
// ABI's callee-saved registers, the stack pointer after the return and the
// return address) and returns 0; GuardResume(registers), from anywhere below,
// returns 1 from it once more. Written out rather than __builtin_setjmp:
// clang's saves the frame address, which on x64 Windows is not the frame
// pointer register (the frame pointer sits at an offset into the frame),
// so that after its longjmp every local the frame pointer addresses is read
// from the wrong place; the saved last-error value came back as 1.
extern "C" int GuardSave(void* registers) noexcept __asm__("qelc_guard_save") __attribute__((returns_twice));
extern "C" [[noreturn]] void GuardResume(void* registers) noexcept __asm__("qelc_guard_resume");
#if defined(_WIN64)
// rbx rbp rdi rsi r12-r15, rsp, rip, then xmm6-xmm15; the argument in rcx.
asm(R"(
    .text
    .p2align 4
qelc_guard_save:
    movq %rbx, 0(%rcx)
    movq %rbp, 8(%rcx)
    movq %rdi, 16(%rcx)
    movq %rsi, 24(%rcx)
    movq %r12, 32(%rcx)
    movq %r13, 40(%rcx)
    movq %r14, 48(%rcx)
    movq %r15, 56(%rcx)
    leaq 8(%rsp), %rdx
    movq %rdx, 64(%rcx)
    movq (%rsp), %rdx
    movq %rdx, 72(%rcx)
    movups %xmm6, 80(%rcx)
    movups %xmm7, 96(%rcx)
    movups %xmm8, 112(%rcx)
    movups %xmm9, 128(%rcx)
    movups %xmm10, 144(%rcx)
    movups %xmm11, 160(%rcx)
    movups %xmm12, 176(%rcx)
    movups %xmm13, 192(%rcx)
    movups %xmm14, 208(%rcx)
    movups %xmm15, 224(%rcx)
    xorl %eax, %eax
    ret
    .p2align 4
qelc_guard_resume:
    movq 0(%rcx), %rbx
    movq 8(%rcx), %rbp
    movq 16(%rcx), %rdi
    movq 24(%rcx), %rsi
    movq 32(%rcx), %r12
    movq 40(%rcx), %r13
    movq 48(%rcx), %r14
    movq 56(%rcx), %r15
    movups 80(%rcx), %xmm6
    movups 96(%rcx), %xmm7
    movups 112(%rcx), %xmm8
    movups 128(%rcx), %xmm9
    movups 144(%rcx), %xmm10
    movups 160(%rcx), %xmm11
    movups 176(%rcx), %xmm12
    movups 192(%rcx), %xmm13
    movups 208(%rcx), %xmm14
    movups 224(%rcx), %xmm15
    movq 64(%rcx), %rsp
    movl $1, %eax
    jmpq *72(%rcx)
)");
constexpr int kSavedRegisterBytes = 240;
#else
// ebx ebp edi esi, esp, eip; the argument on the stack.
asm(R"(
    .text
    .p2align 4
qelc_guard_save:
    movl 4(%esp), %ecx
    movl %ebx, 0(%ecx)
    movl %ebp, 4(%ecx)
    movl %edi, 8(%ecx)
    movl %esi, 12(%ecx)
    leal 4(%esp), %edx
    movl %edx, 16(%ecx)
    movl (%esp), %edx
    movl %edx, 20(%ecx)
    xorl %eax, %eax
    ret
    .p2align 4
qelc_guard_resume:
    movl 4(%esp), %ecx
    movl 0(%ecx), %ebx
    movl 4(%ecx), %ebp
    movl 8(%ecx), %edi
    movl 12(%ecx), %esi
    movl 16(%ecx), %esp
    movl $1, %eax
    jmp *20(%ecx)
)");
constexpr int kSavedRegisterBytes = 24;
#endif

struct CGuardFrame {
  alignas(16) unsigned char registers[kSavedRegisterBytes];  // GuardSave's
  void* exceptionList;       // x86: the SEH chain head on entry
  CGuardFrame* outer;
  volatile LONG armed;
};

// Constant-initialised, so usable from any static initialiser; set once by
// SetUpFaultGuard and cleared again when the library goes away.
DWORD g_tlsIndex = TLS_OUT_OF_INDEXES;
volatile LONG g_ready = 0;

CGuardFrame* CurrentFrame() noexcept {
  const DWORD saved = ::GetLastError();  // TlsGetValue clears it on success
  auto* frame = static_cast<CGuardFrame*>(::TlsGetValue(g_tlsIndex));
  ::SetLastError(saved);
  return frame;
}

void SetCurrentFrame(CGuardFrame* frame) noexcept {
  const DWORD saved = ::GetLastError();
  ::TlsSetValue(g_tlsIndex, frame);
  ::SetLastError(saved);
}

[[noreturn]] __attribute__((noinline)) void ResumeAfterFault() {
  CGuardFrame* frame = CurrentFrame();
  GuardResume(frame->registers);
}

::LONG CALLBACK FaultHandler(EXCEPTION_POINTERS* info) {
  // Success and informational codes (debug output, thread names) are
  // notifications handled where they are raised; a frame-based guard around
  // the call would never see them either.
  const DWORD code = info->ExceptionRecord->ExceptionCode;
  if ((code >> 30) < 2) return EXCEPTION_CONTINUE_SEARCH;
  if (Interlocked::Read(&g_ready) == 0) return EXCEPTION_CONTINUE_SEARCH;
  CGuardFrame* frame = CurrentFrame();
  if (frame == nullptr || Interlocked::Exchange(&frame->armed, 0) == 0) return EXCEPTION_CONTINUE_SEARCH;
  CONTEXT* context = info->ContextRecord;
  // Below the faulting frame, aligned as right after a call.
#if defined(_WIN64)
  context->Rsp = ((context->Rsp - 256) & ~static_cast<DWORD64>(15)) - 8;
  context->Rip = reinterpret_cast<DWORD64>(&ResumeAfterFault);
#else
  context->Esp = ((context->Esp - 256) & ~static_cast<DWORD>(15)) - 4;
  context->Eip = reinterpret_cast<DWORD>(&ResumeAfterFault);
#endif
  return EXCEPTION_CONTINUE_EXECUTION;
}

// The guard's TLS slot and handler live from the first guarded call until
// the library is unloaded: the handler must be gone before the code it points
// to. The set-up runs once through a state of its own rather than a
// function-local static: the compiler guards those with the threads
// runtime's once, whose first use takes that runtime's own TLS slot, which
// nothing gives back at unload, so that a host that loads and unloads the
// DLL in a loop would run out of slots.
void* g_handler = nullptr;
volatile LONG g_setUp = 0;  // 0 not yet, 1 under way, 2 done

void ReleaseFaultGuard() {
  const DWORD saved = ::GetLastError();
  Interlocked::Exchange(&g_ready, 0);
  if (g_handler != nullptr) ::RemoveVectoredExceptionHandler(g_handler);
  if (g_tlsIndex != TLS_OUT_OF_INDEXES) ::TlsFree(g_tlsIndex);
  g_handler = nullptr;
  g_tlsIndex = TLS_OUT_OF_INDEXES;
  ::SetLastError(saved);
}

void SetUpFaultGuard() noexcept {
  const DWORD saved = ::GetLastError();
  g_tlsIndex = ::TlsAlloc();
  if (g_tlsIndex != TLS_OUT_OF_INDEXES) g_handler = ::AddVectoredExceptionHandler(1, &FaultHandler);
  // Released with the library's other clean-ups at unload, after whatever
  // was built before the first guarded call; without that the guard stays off.
  if (g_handler != nullptr && std::atexit(&ReleaseFaultGuard) == 0) {
    Interlocked::Exchange(&g_ready, 1);
  } else {
    ReleaseFaultGuard();
  }
  ::SetLastError(saved);
}

bool GuardReady() noexcept {
  if (Interlocked::Read(&g_setUp) != 2) {
    if (Interlocked::CompareExchange(&g_setUp, 1, 0) == 0) {
      SetUpFaultGuard();
      Interlocked::Exchange(&g_setUp, 2);
    } else {
      while (Interlocked::Read(&g_setUp) != 2) ::Sleep(0);  // another thread is setting it up
    }
  }
  return Interlocked::Read(&g_ready) != 0;
}

#if !defined(_WIN64)
// fs:[0] is the head of the thread's frame-based handler chain.
void* HandlerChainHead() noexcept {
  void* head;
  asm volatile("movl %%fs:0, %0" : "=r"(head));
  return head;
}
void SetHandlerChainHead(void* head) noexcept { asm volatile("movl %0, %%fs:0" : : "r"(head) : "memory"); }
#endif

// Runs call(context); false when it raised. Without a usable guard (no TLS
// slot or handler could be had) the call runs unguarded.
__attribute__((noinline)) bool RunGuarded(void (*call)(void*), void* context) noexcept {
  if (!GuardReady()) {
    call(context);
    return true;
  }
  const DWORD lastError = ::GetLastError();
  CGuardFrame frame;
  frame.outer = CurrentFrame();
#if !defined(_WIN64)
  frame.exceptionList = HandlerChainHead();
#else
  frame.exceptionList = nullptr;
#endif
  frame.armed = 0;
  SetCurrentFrame(&frame);
  if (GuardSave(frame.registers) == 0) {
    Interlocked::Exchange(&frame.armed, 1);
    call(context);
    Interlocked::Exchange(&frame.armed, 0);
    SetCurrentFrame(frame.outer);
    return true;
  }
#if !defined(_WIN64)
  SetHandlerChainHead(frame.exceptionList);
#endif
  SetCurrentFrame(frame.outer);
  ::SetLastError(lastError);
  return false;
}

#if !defined(_WIN64)
struct CHandlerRegistration {
  void* next;
  void* handler;
};

EXCEPTION_DISPOSITION __cdecl PassOn(EXCEPTION_RECORD*, void*, CONTEXT*, void*) { return ExceptionContinueSearch; }
#endif

// Raises as system code with a frame-based handler of its own would, so that
// the guard has the same chain to repair as after a fault deep in the system.
__attribute__((noinline)) void RaiseInjectedFault() {
#if !defined(_WIN64)
  CHandlerRegistration registration{HandlerChainHead(), reinterpret_cast<void*>(&PassOn)};
  SetHandlerChainHead(&registration);
#endif
  ::RaiseException(kInjectedFault, 0, 0, nullptr);
}

// The seam's own bookkeeping may touch the last-error value; these calls
// never set one.
bool FaultInjected(Seam::Hook hook) noexcept {
#if defined(QELC_SEAMS)
  const DWORD saved = ::GetLastError();
  const bool injected = Seam::Intercept(hook) != nullptr;
  ::SetLastError(saved);
  return injected;
#else
  return Seam::Intercept(hook) != nullptr;
#endif
}

struct CInitializeCall {
  CRITICAL_SECTION* section;
  DWORD spinCount;
  bool fault;
  BOOL result;
};

}  // namespace

BOOL InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* section, DWORD spinCount) noexcept {
  CInitializeCall call{section, spinCount, false, FALSE};
  if (auto* f = Seam::Intercept(Seam::Hook::InitializeCriticalSectionAndSpinCount)) {
    if (!f->fault) return Seam::Fail<BOOL>(*f);
    call.fault = true;
  }
  const bool completed = RunGuarded(
      [](void* p) {
        auto* c = static_cast<CInitializeCall*>(p);
        if (c->fault) RaiseInjectedFault();
        c->result = ::InitializeCriticalSectionAndSpinCount(Native(c->section), c->spinCount);
      },
      &call);
  return completed ? call.result : FALSE;
}

BOOL EnterCriticalSection(CRITICAL_SECTION* section) noexcept {
  if (FaultInjected(Seam::Hook::EnterCriticalSection)) {
    return RunGuarded([](void*) { RaiseInjectedFault(); }, nullptr);
  }
  return RunGuarded([](void* p) { ::EnterCriticalSection(Native(static_cast<CRITICAL_SECTION*>(p))); }, section);
}

BOOL LeaveCriticalSection(CRITICAL_SECTION* section) noexcept {
  if (FaultInjected(Seam::Hook::LeaveCriticalSection)) {
    return RunGuarded([](void*) { RaiseInjectedFault(); }, nullptr);
  }
  return RunGuarded([](void* p) { ::LeaveCriticalSection(Native(static_cast<CRITICAL_SECTION*>(p))); }, section);
}

void DeleteCriticalSection(CRITICAL_SECTION* section) noexcept {
  // Deleting cannot fail; the seam only counts it.
  static_cast<void>(FaultInjected(Seam::Hook::DeleteCriticalSection));
  ::DeleteCriticalSection(Native(section));
}

}  // namespace Os
