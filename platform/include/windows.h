// The Windows CE API as this board provides it: types, constants and the
// calls that the board's programs and libraries use, declared with the names
// and the argument orders of the device's core library.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Gives Windows CE code the types, constants and call declarations it compiles against, with
// 32-bit integers and 16-bit text whatever the host's own widths are. A handle comes from a create
// or open call, passes through the wait, file or device calls and ends in the matching close.
// Failure is reported in several ways: BOOL calls give FALSE and leave the reason to GetLastError,
// registry calls return the error number itself, and waits return a code of their own.
// Thread-local slots, the local heap and loaded libraries belong to one process, so their indexes,
// blocks and module handles must not be passed between processes.
typedef int BOOL;
typedef unsigned char BYTE;
typedef unsigned short WORD;
// 32-bit integers are the system's u32 and i32, so that u32 and DWORD
// variables are interchangeable.
typedef unsigned int DWORD;
// Built on int and not long, because long is 64 bits wide on 64-bit Linux and structures such as
// LARGE_INTEGER need a 32-bit half.
typedef int LONG;
typedef unsigned int ULONG;
typedef unsigned int UINT;
typedef int INT;
typedef short SHORT;
typedef unsigned short USHORT;
typedef char CHAR;
typedef unsigned char UCHAR;
// Two bytes wide, unlike the four-byte wchar_t of Linux, so literals need the u prefix and L"..."
// does not convert.
typedef char16_t WCHAR;
typedef WCHAR TCHAR;
typedef long long LONGLONG;
typedef unsigned long long ULONGLONG;
typedef void* HANDLE;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef void* PVOID;
typedef BYTE* LPBYTE;
typedef BYTE* PBYTE;
typedef DWORD* LPDWORD;
typedef DWORD* PDWORD;
typedef LONG* LPLONG;
typedef LONG* PLONG;
typedef BOOL* LPBOOL;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef WCHAR* LPTSTR;
typedef const WCHAR* LPCTSTR;
typedef char* LPSTR;
typedef const char* LPCSTR;
// The _PTR types follow the host's pointer width; on a 64-bit host a pointer stored in a DWORD
// would lose its upper half.
typedef uintptr_t UINT_PTR;
typedef intptr_t INT_PTR;
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef ULONG_PTR SIZE_T;
// These handle kinds are all plain void*, so the compiler does not notice when one is passed in
// place of another.
typedef HANDLE HINSTANCE;
typedef HANDLE HMODULE;
typedef HANDLE HLOCAL;
typedef HANDLE HWND;
typedef HANDLE HKEY;
typedef HKEY* PHKEY;
typedef LONG HRESULT;
typedef DWORD REGSAM;
typedef DWORD ACCESS_MASK;
// A generic function pointer: callers cast it to the entry's own type.
typedef void (*FARPROC)(void);

#define WINAPI
#define APIENTRY
#define CALLBACK
#define IN
#define OUT
#define OPTIONAL
#define TRUE 1
#define FALSE 0
#define MAX_PATH 260
#define INFINITE 0xFFFFFFFFU
// Pastes the prefix without expanding the argument: TEXT("a") becomes u"a", but TEXT(NAME) becomes
// the identifier uNAME even when NAME is a macro for a string.
#define TEXT(x) u##x
#define _T(x) u##x
// Widened through intptr_t so that every bit of the pointer is set. CreateFileW and FindFirstFileW
// report failure with this value, so a null test misses it.
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
// The first argument is the low byte: MAKEWORD(2, 1) is 0x0102.
#define MAKEWORD(a, b) ((WORD)(((BYTE)(a)) | (((WORD)((BYTE)(b))) << 8)))
#define LOWORD(l) ((WORD)((DWORD_PTR)(l)&0xFFFF))
// Takes bits 16 to 31 only, even from a 64-bit value: 0x12345678 gives 0x1234 here and 0x5678 from
// LOWORD.
#define HIWORD(l) ((WORD)(((DWORD_PTR)(l) >> 16) & 0xFFFF))
#define LOBYTE(w) ((BYTE)((DWORD_PTR)(w)&0xFF))
#define HIBYTE(w) ((BYTE)(((DWORD_PTR)(w) >> 8) & 0xFF))

// Exported entry points of a board image (DllMain, IOControl, WinMain,
// stream-driver entries, a library's exports). Images are built with hidden
// visibility; only what carries this is found by GetProcAddressW.
#ifdef __cplusplus
#define CE_EXPORT extern "C" __attribute__((visibility("default")))
// C linkage keeps the names unmangled, so C and C++ sources link to the same functions.
#define CE_API_BEGIN extern "C" {
#define CE_API_END }
#else
#define CE_EXPORT __attribute__((visibility("default")))
#define CE_API_BEGIN
#define CE_API_END
#endif

// Error numbers (GetLastError).
#define ERROR_SUCCESS 0L
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_BLOCK 9L
#define ERROR_BAD_FORMAT 11L
#define ERROR_INVALID_DATA 13L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_NO_MORE_FILES 18L
#define ERROR_WRITE_PROTECT 19L
#define ERROR_NOT_READY 21L
#define ERROR_WRITE_FAULT 29L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_HANDLE_EOF 38L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_DEV_NOT_EXIST 55L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_BROKEN_PIPE 109L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_DIR_NOT_EMPTY 145L
#define ERROR_BUSY 170L
#define ERROR_NEGATIVE_SEEK 131L
#define ERROR_DISK_FULL 112L
#define ERROR_DEVICE_IN_USE 2404L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_TOO_MANY_POSTS 298L
#define ERROR_NOT_OWNER 288L
#define ERROR_OPEN_FAILED 110L
#define ERROR_GEN_FAILURE 31L
#define ERROR_NOACCESS 998L
#define ERROR_INVALID_ADDRESS 487L
#define ERROR_DLL_INIT_FAILED 1114L
#define ERROR_NOT_FOUND 1168L
#define ERROR_TIMEOUT 1460L
#define ERROR_BADKEY 1010L
#define ERROR_KEY_DELETED 1018L

// Waits.
#define WAIT_OBJECT_0 0x00000000U
#define WAIT_ABANDONED 0x00000080U
// Lies above both index ranges. With at most 64 handles, a signalled object gives 0x00 to 0x3F and
// an abandoned mutex 0x80 to 0xBF, so the result of a wait is unambiguous.
#define WAIT_TIMEOUT 0x00000102U
#define WAIT_FAILED 0xFFFFFFFFU
#define MAXIMUM_WAIT_OBJECTS 64
// Equals 259, so a thread that itself exits with 259 looks as if it were still running; wait on
// the handle to be sure.
#define STILL_ACTIVE 0x00000103U

// Threads and processes.
#define CREATE_SUSPENDED 0x00000004U
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000U
// A smaller number is more urgent, the reverse of desktop Windows, so comparisons carried over
// from there must be turned round.
#define THREAD_PRIORITY_TIME_CRITICAL 0
#define THREAD_PRIORITY_HIGHEST 1
#define THREAD_PRIORITY_ABOVE_NORMAL 2
#define THREAD_PRIORITY_NORMAL 3
#define THREAD_PRIORITY_BELOW_NORMAL 4
#define THREAD_PRIORITY_LOWEST 5
#define THREAD_PRIORITY_ABOVE_IDLE 6
#define THREAD_PRIORITY_IDLE 7
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF
// Index 0 is a valid slot, so the result of TlsAlloc must be compared with this value and not with
// zero.
#define TLS_OUT_OF_INDEXES 0xFFFFFFFFU
#define TLS_MINIMUM_AVAILABLE 64

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

// Memory.
#define LMEM_FIXED 0x0000
#define LMEM_MOVEABLE 0x0002
#define LMEM_ZEROINIT 0x0040
// LMEM_FIXED is zero, so this equals 0x40, and a fixed block can be recognised only by the absence
// of LMEM_MOVEABLE.
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
#define LHND (LMEM_MOVEABLE | LMEM_ZEROINIT)
#define MEM_COMMIT 0x00001000
#define MEM_RESERVE 0x00002000
#define MEM_DECOMMIT 0x00004000
#define MEM_RELEASE 0x00008000
#define PAGE_NOACCESS 0x01
#define PAGE_READONLY 0x02
#define PAGE_READWRITE 0x04
#define PAGE_EXECUTE_READWRITE 0x40
#define PAGE_GUARD 0x100
// This and the next flag are added to a base protection: PAGE_READWRITE | PAGE_NOCACHE |
// PAGE_PHYSICAL is 0x604.
#define PAGE_NOCACHE 0x200
#define PAGE_PHYSICAL 0x400

// Files.
#define GENERIC_READ 0x80000000U
#define GENERIC_WRITE 0x40000000U
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_INROM 0x00000040
#define FILE_ATTRIBUTE_NORMAL 0x00000080
// Has the same value as GENERIC_READ but belongs in the flags argument of CreateFileW; both
// arguments are DWORDs, so a mix-up compiles.
#define FILE_FLAG_WRITE_THROUGH 0x80000000U
#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
// A file whose size has this low half returns the same number, so a caller that handles such sizes
// must also look at GetLastError.
#define INVALID_FILE_SIZE 0xFFFFFFFFU
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFU
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFU

// Registry.
#define HKEY_CLASSES_ROOT ((HKEY)(uintptr_t)0x80000000U)
// The root keys are fixed numbers, not opened handles. The cast through uintptr_t zero-extends
// them on a 64-bit host instead of filling the upper half with ones.
#define HKEY_CURRENT_USER ((HKEY)(uintptr_t)0x80000001U)
#define HKEY_LOCAL_MACHINE ((HKEY)(uintptr_t)0x80000002U)
#define HKEY_USERS ((HKEY)(uintptr_t)0x80000003U)
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7
#define REG_OPTION_NON_VOLATILE 0
#define REG_CREATED_NEW_KEY 1
#define REG_OPENED_EXISTING_KEY 2
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
// Contains KEY_QUERY_VALUE (bit 0), as KEY_WRITE contains KEY_SET_VALUE (bit 1). The two share bit
// 0x20000, so a nonzero AND with either does not prove that right.
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F

// A 64-bit count of 100 ns units in two halves: high 1 and low 0 mean 4294967296 units, about
// 429.5 seconds. The structure is aligned to 4 bytes only, so join the halves by shifting rather
// than through a 64-bit pointer.
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

// The weekday (0 is Sunday) stands between month and day, so a positional initialiser must supply
// it. Months count from 1.
typedef struct _SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

typedef struct _WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwOID;
    // Holds the bare name without its directory, so a caller must join it to the searched path
    // before opening the file. The terminator takes one of the 260 places.
    WCHAR cFileName[MAX_PATH];
} WIN32_FIND_DATAW, *LPWIN32_FIND_DATAW, WIN32_FIND_DATA, *LPWIN32_FIND_DATA;

// A recursive lock of one process's threads. The fields are the lock's own.
typedef struct _CRITICAL_SECTION {
    // Copying the structure would copy this pointer as well, so a section is handed on by address,
    // as the calls below take it.
    void* impl;
    DWORD OwnerThread;
    DWORD LockCount;
    DWORD reserved[2];
} CRITICAL_SECTION, *LPCRITICAL_SECTION;

typedef struct _STARTUPINFOW {
    DWORD cb;
} STARTUPINFOW, *LPSTARTUPINFOW;

// The caller owns both handles and closes each with CloseHandle; closing them does not end the
// process. The ids are plain numbers and are not closed.
typedef struct _PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
} PROCESS_INFORMATION, *LPPROCESS_INFORMATION;

typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID);
typedef DWORD (*PTHREAD_START_ROUTINE)(LPVOID);

// The entry of a program: exported as WinMain; the command line is the text
// after the program's name, the result the exit code.
typedef int (*CE_WINMAIN)(HINSTANCE instance, HINSTANCE previous, LPWSTR command_line, int show);
// The entry of a library, exported as DllMain.
typedef BOOL (*CE_DLLMAIN)(HANDLE module, DWORD reason, LPVOID reserved);

CE_API_BEGIN

// Errors.
DWORD GetLastError(void);
void SetLastError(DWORD error);

// Handles and waits.
BOOL CloseHandle(HANDLE h);
// Success is WAIT_OBJECT_0, which is zero, so the result cannot be tested like a BOOL. A time of 0
// polls without blocking.
DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds);

// Events and semaphores.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES sa, BOOL manual_reset, BOOL initial_state, LPCWSTR name);
HANDLE OpenEventW(DWORD access, BOOL inherit, LPCWSTR name);
BOOL SetEvent(HANDLE h);
BOOL ResetEvent(HANDLE h);
// Releases only threads that are already waiting; one that starts its wait a moment later misses
// the pulse.
BOOL PulseEvent(HANDLE h);
HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES sa, LONG initial, LONG maximum, LPCWSTR name);
BOOL ReleaseSemaphore(HANDLE h, LONG release, LPLONG previous);
// When the name exists, the existing mutex is opened, GetLastError gives ERROR_ALREADY_EXISTS and
// initial_owner has no effect, so the caller must still wait to own it.
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES sa, BOOL initial_owner, LPCWSTR name);
BOOL ReleaseMutex(HANDLE h);
// These macros replace the bare word wherever it appears, so a class method named CreateEvent is
// renamed too, and must be seen under the same macros by its callers.
#define CreateEvent CreateEventW
#define OpenEvent OpenEventW
#define CreateSemaphore CreateSemaphoreW
#define CreateMutex CreateMutexW

// Critical sections.
void InitializeCriticalSection(LPCRITICAL_SECTION cs);
void DeleteCriticalSection(LPCRITICAL_SECTION cs);
void EnterCriticalSection(LPCRITICAL_SECTION cs);
// Never blocks. Only a TRUE result is balanced by LeaveCriticalSection, and a thread that already
// owns the section gets TRUE again and owes one more leave.
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs);
void LeaveCriticalSection(LPCRITICAL_SECTION cs);

// Interlocked operations (sequentially consistent).
LONG InterlockedIncrement(LONG volatile* p);
LONG InterlockedDecrement(LONG volatile* p);
LONG InterlockedExchange(LONG volatile* p, LONG value);
// Returns the value before the addition: with 5 stored and 3 added it returns 5 and leaves 8. The
// increment and decrement calls return the new value.
LONG InterlockedExchangeAdd(LONG volatile* p, LONG value);
LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand);
// Takes the expected value first, the reverse of InterlockedCompareExchange: (p, 0, 1) here does
// what (p, 1, 0) does there.
LONG InterlockedTestExchange(LONG volatile* p, LONG old_value, LONG new_value);
PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand);
PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID value);

// Threads.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES sa, DWORD stack_size, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD flags, LPDWORD thread_id);
void ExitThread(DWORD exit_code);
BOOL TerminateThread(HANDLE h, DWORD exit_code);
BOOL GetExitCodeThread(HANDLE h, LPDWORD exit_code);
HANDLE GetCurrentThread(void);
DWORD GetCurrentThreadId(void);
HANDLE GetCurrentProcess(void);
DWORD GetCurrentProcessId(void);
BOOL CeSetThreadPriority(HANDLE h, int priority);
int CeGetThreadPriority(HANDLE h);
BOOL SetThreadPriority(HANDLE h, int priority);
int GetThreadPriority(HANDLE h);
DWORD SuspendThread(HANDLE h);
// Returns the suspend count from before the call, so 1 means that the thread now runs and 2 that
// one more resume is needed.
DWORD ResumeThread(HANDLE h);
void Sleep(DWORD milliseconds);

// Processes.
BOOL CreateProcessW(LPCWSTR image, LPWSTR command_line, LPSECURITY_ATTRIBUTES process_sa,
                    LPSECURITY_ATTRIBUTES thread_sa, BOOL inherit, DWORD flags, LPVOID environment,
                    LPCWSTR current_directory, LPSTARTUPINFOW startup, LPPROCESS_INFORMATION info);
#define CreateProcess CreateProcessW
BOOL GetExitCodeProcess(HANDLE h, LPDWORD exit_code);
BOOL TerminateProcess(HANDLE h, UINT exit_code);
void ExitProcess(UINT exit_code);
LPWSTR GetCommandLineW(void);

// Thread-local storage, per process.
DWORD TlsAlloc(void);
BOOL TlsFree(DWORD index);
// Null may be a stored value or a failure; GetLastError tells them apart.
LPVOID TlsGetValue(DWORD index);
BOOL TlsSetValue(DWORD index, LPVOID value);

// Local heap, per process.
HLOCAL LocalAlloc(UINT flags, UINT bytes);
// Returns null on success and the block's own handle on failure, so the test is the reverse of
// that for LocalAlloc.
HLOCAL LocalFree(HLOCAL mem);
// The size comes before the flags, unlike in LocalAlloc, and both are UINT, so a swap compiles. On
// failure the old block stays valid; assigning the result straight to its only pointer would leak
// it.
HLOCAL LocalReAlloc(HLOCAL mem, UINT bytes, UINT flags);
UINT LocalSize(HLOCAL mem);
UINT CompactAllHeaps(void);
BOOL IsBadReadPtr(const void* p, UINT_PTR bytes);
BOOL IsBadWritePtr(LPVOID p, UINT_PTR bytes);

// Virtual memory.
LPVOID VirtualAlloc(LPVOID address, DWORD size, DWORD type, DWORD protect);
BOOL VirtualFree(LPVOID address, DWORD size, DWORD type);
// Maps instead of copying bytes: dest becomes a second view of the memory at src, and its range
// must have been reserved with VirtualAlloc first.
BOOL VirtualCopy(LPVOID dest, LPVOID src, DWORD size, DWORD protect);

// Time.
typedef union _LARGE_INTEGER {
    // The low half comes first to match a little-endian host: a QuadPart of 0x100000002 reads as
    // LowPart 2 and HighPart 1.
    struct {
        DWORD LowPart;
        LONG HighPart;
    };
    LONGLONG QuadPart;
} LARGE_INTEGER;
// Wraps after 2^32 ms, about 49.7 days. Subtract as DWORDs instead of comparing: from 0xFFFFFFF0
// to 0x00000010 gives 0x20, or 32 ms.
DWORD GetTickCount(void);
// The high-resolution counter: board time in nanoseconds (frequency 10^9).
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
void GetSystemTime(LPSYSTEMTIME st);
BOOL SetSystemTime(const SYSTEMTIME* st);
void GetLocalTime(LPSYSTEMTIME st);
BOOL SetLocalTime(const SYSTEMTIME* st);
BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft);
BOOL FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st);

// Registry.
LONG RegOpenKeyExW(HKEY key, LPCWSTR sub_key, DWORD options, REGSAM sam, PHKEY result);
LONG RegCreateKeyExW(HKEY key, LPCWSTR sub_key, DWORD reserved, LPWSTR cls, DWORD options,
                     REGSAM sam, LPSECURITY_ATTRIBUTES sa, PHKEY result, LPDWORD disposition);
// *size counts bytes, not characters: the buffer's room on entry, the value's length on return.
// Null data asks for the length alone, and a buffer that is too small gives ERROR_MORE_DATA.
LONG RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                      LPDWORD size);
// The size is in bytes and includes a string's terminator: u"COM" takes 8.
LONG RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD size);
LONG RegDeleteValueW(HKEY key, LPCWSTR name);
LONG RegDeleteKeyW(HKEY key, LPCWSTR sub_key);
// Count index up from 0 until ERROR_NO_MORE_ITEMS. *name_chars is overwritten with the name's
// length, so restore it to the buffer's capacity before the next call. Deleting values during the
// walk shifts the indexes and skips entries.
LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD name_chars, LPDWORD reserved,
                   LPDWORD type, LPBYTE data, LPDWORD size);
LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD name_chars, LPDWORD reserved,
                   LPWSTR cls, LPDWORD cls_chars, PFILETIME last_write);
LONG RegFlushKey(HKEY key);
LONG RegCloseKey(HKEY key);
#define RegOpenKeyEx RegOpenKeyExW
#define RegCreateKeyEx RegCreateKeyExW
#define RegQueryValueEx RegQueryValueExW
#define RegSetValueEx RegSetValueExW
#define RegDeleteValue RegDeleteValueW
#define RegDeleteKey RegDeleteKeyW
#define RegEnumValue RegEnumValueW
#define RegEnumKeyEx RegEnumKeyExW
// Releases the registry hive of a root key (writes it out); the arguments
// after the key are unused and must be 0. Returns an error number.
LONG CeRegReleaseHive(HKEY key, DWORD reserved1, DWORD reserved2, DWORD reserved3);

// Files.
HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                   DWORD disposition, DWORD flags, HANDLE template_file);
// At the end of a file this succeeds with *read set to 0, so a read loop must test the count as
// well as the result.
BOOL ReadFile(HANDLE h, LPVOID buffer, DWORD bytes, LPDWORD read, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE h, LPCVOID buffer, DWORD bytes, LPDWORD written, LPOVERLAPPED overlapped);
DWORD SetFilePointer(HANDLE h, LONG distance, PLONG distance_high, DWORD method);
DWORD GetFileSize(HANDLE h, LPDWORD size_high);
// Cuts or extends the file at the current position, so SetFilePointer comes first.
BOOL SetEndOfFile(HANDLE h);
BOOL FlushFileBuffers(HANDLE h);
BOOL DeleteFileW(LPCWSTR name);
BOOL CopyFileW(LPCWSTR existing, LPCWSTR target, BOOL fail_if_exists);
BOOL MoveFileW(LPCWSTR existing, LPCWSTR target);
BOOL CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES sa);
BOOL RemoveDirectoryW(LPCWSTR name);
// Check for INVALID_FILE_ATTRIBUTES before testing bits: it has every bit set, so a missing path
// would pass as a directory.
DWORD GetFileAttributesW(LPCWSTR name);
HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data);
BOOL FindNextFileW(HANDLE h, LPWIN32_FIND_DATAW data);
// Search handles end here and not in CloseHandle.
BOOL FindClose(HANDLE h);
#define CreateFile CreateFileW
#define DeleteFile DeleteFileW
#define CopyFile CopyFileW
#define MoveFile MoveFileW
#define CreateDirectory CreateDirectoryW
#define RemoveDirectory RemoveDirectoryW
#define GetFileAttributes GetFileAttributesW
#define FindFirstFile FindFirstFileW
#define FindNextFile FindNextFileW

// Devices.
BOOL DeviceIoControl(HANDLE h, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                     LPDWORD returned, LPOVERLAPPED overlapped);
HANDLE RegisterDevice(LPCWSTR prefix, DWORD index, LPCWSTR library, DWORD context);
BOOL DeregisterDevice(HANDLE device);

// Dynamic loading, per process.
HMODULE LoadLibraryW(LPCWSTR name);
BOOL FreeLibrary(HMODULE module);
FARPROC GetProcAddressW(HMODULE module, LPCWSTR name);
BOOL DisableThreadLibraryCalls(HMODULE module);
DWORD GetModuleFileNameW(HMODULE module, LPWSTR name, DWORD chars);
#define LoadLibrary LoadLibraryW
#define GetProcAddress GetProcAddressW
#define GetModuleFileName GetModuleFileNameW

// Power and start-up.
void PowerOffSystem(void);
// While the file system is off, opens in \OnboardFlash fail with ERROR_NOT_READY, so files there
// must be opened before the call.
BOOL FileSystemPowerFunction(DWORD flags);
// Tells the boot launch sequence that the program started at boot with
// that sequence number is running.
void SignalStarted(DWORD sequence);

// Text output of the debug log.
void OutputDebugStringW(LPCWSTR text);

// The C run time's wide-character file open on device paths.
struct _IO_FILE;
// The tag is the one behind glibc's FILE, so the result serves as a FILE* without including
// <stdio.h> here.
struct _IO_FILE* _wfopen(const WCHAR* name, const WCHAR* mode);

// Closes before wprintf, which in C++ then gets a mangled name and does not collide with the C
// library's wprintf for wchar_t.
CE_API_END

// The C run time's wide printf to the program's standard output: %s and %c
// take wide strings and characters, %S and %C narrow ones.
int wprintf(const WCHAR* format, ...);

// Power flags of FileSystemPowerFunction.
#define FSNOTIFY_POWER_ON 1
#define FSNOTIFY_POWER_OFF 2
