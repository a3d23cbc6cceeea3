/* IOKit and CoreFoundation stand-in for systems without them: the functions, types and constants
 * that the Thunderbolt plug-in calls, with the published signatures and values. The definitions
 * live in libzeda_sim.so and are backed by the simulated units of the world (see zeda/sim.h). */
#ifndef ZEDA_SIM_IOKIT_H
#define ZEDA_SIM_IOKIT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define ZEDA_SIM_CAST(type, value) static_cast<type>(value)
#else
#define ZEDA_SIM_CAST(type, value) ((type)(value))
#endif

#if defined(__GNUC__)
#define ZEDA_SIM_EXPORT __attribute__((visibility("default")))
#else
#define ZEDA_SIM_EXPORT
#endif

/* ---- Mach ---------------------------------------------------------------------------------- */

typedef unsigned int mach_port_t;
typedef mach_port_t task_t;
typedef mach_port_t task_port_t;
typedef int kern_return_t;
typedef int boolean_t;

#define MACH_PORT_NULL ZEDA_SIM_CAST(mach_port_t, 0)
#define KERN_SUCCESS 0

/* The calling task; only its identity matters to IOServiceOpen. */
ZEDA_SIM_EXPORT extern mach_port_t mach_task_self_;
#define mach_task_self() mach_task_self_

/* ---- IOKit types and return codes ---------------------------------------------------------- */

typedef kern_return_t IOReturn;
typedef uint32_t IOOptionBits;
typedef mach_port_t io_object_t;
typedef io_object_t io_service_t;
typedef io_object_t io_iterator_t;
typedef io_object_t io_connect_t;
typedef io_object_t io_registry_entry_t;
typedef uint64_t io_user_reference_t;

#define IO_OBJECT_NULL ZEDA_SIM_CAST(io_object_t, 0)

#define ZEDA_SIM_IOKIT_ERR(code) ZEDA_SIM_CAST(IOReturn, 0xE0000000u | (code))
#define kIOReturnSuccess KERN_SUCCESS
#define kIOReturnError ZEDA_SIM_IOKIT_ERR(0x2BC)
#define kIOReturnNoMemory ZEDA_SIM_IOKIT_ERR(0x2BD)
#define kIOReturnNoDevice ZEDA_SIM_IOKIT_ERR(0x2C0)
#define kIOReturnBadArgument ZEDA_SIM_IOKIT_ERR(0x2C2)
#define kIOReturnUnsupported ZEDA_SIM_IOKIT_ERR(0x2C7)
#define kIOReturnIOError ZEDA_SIM_IOKIT_ERR(0x2CA)
#define kIOReturnNotOpen ZEDA_SIM_IOKIT_ERR(0x2CD)
#define kIOReturnBusy ZEDA_SIM_IOKIT_ERR(0x2D5)
#define kIOReturnTimeout ZEDA_SIM_IOKIT_ERR(0x2D6)
#define kIOReturnOffline ZEDA_SIM_IOKIT_ERR(0x2D7)
#define kIOReturnNotReady ZEDA_SIM_IOKIT_ERR(0x2D8)
#define kIOReturnNotAttached ZEDA_SIM_IOKIT_ERR(0x2D9)
#define kIOReturnAborted ZEDA_SIM_IOKIT_ERR(0x2EB)
#define kIOReturnNotResponding ZEDA_SIM_IOKIT_ERR(0x2ED)
#define kIOReturnNotFound ZEDA_SIM_IOKIT_ERR(0x2F0)

/* Asynchronous reference of IOConnectCallAsync*Method: word 1 is the callout, word 2 its refcon. */
#define kOSAsyncRef64Count 8
typedef io_user_reference_t OSAsyncReference64[kOSAsyncRef64Count];
typedef io_user_reference_t io_async_ref64_t[kOSAsyncRef64Count];
enum { kIOAsyncReservedIndex = 0, kIOAsyncCalloutFuncIndex = 1, kIOAsyncCalloutRefconIndex = 2 };
typedef void (*IOAsyncCallback0)(void* refcon, IOReturn result);

/* ---- CoreFoundation types ------------------------------------------------------------------ */

typedef unsigned char Boolean;
typedef signed long CFIndex;
typedef unsigned long CFTypeID;
typedef unsigned long CFOptionFlags;
typedef uint32_t CFStringEncoding;
typedef double CFTimeInterval;

typedef const void* CFTypeRef;
typedef const struct __CFString* CFStringRef;
typedef struct __CFString* CFMutableStringRef;
typedef const struct __CFDictionary* CFDictionaryRef;
typedef struct __CFDictionary* CFMutableDictionaryRef;
typedef const struct __CFAllocator* CFAllocatorRef;
typedef struct __CFRunLoop* CFRunLoopRef;
typedef struct __CFRunLoopSource* CFRunLoopSourceRef;
typedef CFStringRef CFRunLoopMode;
typedef struct IONotificationPort* IONotificationPortRef;

#define kCFStringEncodingASCII ZEDA_SIM_CAST(CFStringEncoding, 0x0600)
#define kCFStringEncodingUTF8 ZEDA_SIM_CAST(CFStringEncoding, 0x08000100)

#ifdef __cplusplus
enum CFRunLoopRunResult : int32_t {
#else
typedef int32_t CFRunLoopRunResult;
enum {
#endif
  kCFRunLoopRunFinished = 1,
  kCFRunLoopRunStopped = 2,
  kCFRunLoopRunTimedOut = 3,
  kCFRunLoopRunHandledSource = 4
};

ZEDA_SIM_EXPORT extern const CFAllocatorRef kCFAllocatorDefault; /* NULL, as published */
ZEDA_SIM_EXPORT extern const CFRunLoopMode kCFRunLoopDefaultMode;
ZEDA_SIM_EXPORT extern const CFRunLoopMode kCFRunLoopCommonModes;
ZEDA_SIM_EXPORT extern const mach_port_t kIOMainPortDefault; /* MACH_PORT_NULL, as published */
ZEDA_SIM_EXPORT extern const mach_port_t kIOMasterPortDefault;

/* ---- CoreFoundation objects and strings ---------------------------------------------------- */

/* Interned, never freed: the string literal stand-in of the compiler builtin. */
ZEDA_SIM_EXPORT CFStringRef __CFStringMakeConstantString(const char* text);
#define CFSTR(text) __CFStringMakeConstantString("" text "")

ZEDA_SIM_EXPORT CFTypeRef CFRetain(CFTypeRef object);
ZEDA_SIM_EXPORT void CFRelease(CFTypeRef object);
ZEDA_SIM_EXPORT CFIndex CFGetRetainCount(CFTypeRef object);
ZEDA_SIM_EXPORT CFTypeID CFGetTypeID(CFTypeRef object);
ZEDA_SIM_EXPORT CFTypeID CFStringGetTypeID(void);
ZEDA_SIM_EXPORT CFTypeID CFDictionaryGetTypeID(void);
/* Prints a description of the object to the standard error stream (a string: its text). */
ZEDA_SIM_EXPORT void CFShow(CFTypeRef object);

ZEDA_SIM_EXPORT CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* text,
                                                      CFStringEncoding encoding);
/* Conversions: %@ (an object's description), %s, %d, %i, %u, %x, %X, %ld, %lu, %lld, %llu and %%.
 */
ZEDA_SIM_EXPORT CFStringRef CFStringCreateWithFormat(CFAllocatorRef allocator,
                                                     CFDictionaryRef format_options,
                                                     CFStringRef format, ...);
/* Copies the text with a terminating NUL; false when buffer_size cannot hold both. */
ZEDA_SIM_EXPORT Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex buffer_size,
                                           CFStringEncoding encoding);
ZEDA_SIM_EXPORT CFIndex CFStringGetLength(CFStringRef string);

/* ---- CoreFoundation run loops -------------------------------------------------------------- */

/* The calling thread's run loop, created on first use and kept until the thread ends. */
ZEDA_SIM_EXPORT CFRunLoopRef CFRunLoopGetCurrent(void);
ZEDA_SIM_EXPORT void CFRunLoopAddSource(CFRunLoopRef run_loop, CFRunLoopSourceRef source,
                                        CFRunLoopMode mode);
ZEDA_SIM_EXPORT void CFRunLoopRemoveSource(CFRunLoopRef run_loop, CFRunLoopSourceRef source,
                                           CFRunLoopMode mode);
ZEDA_SIM_EXPORT Boolean CFRunLoopContainsSource(CFRunLoopRef run_loop, CFRunLoopSourceRef source,
                                                CFRunLoopMode mode);
/* Runs the calling thread's run loop: dispatches messages queued on ports whose sources it holds
 * in that mode. Returns kCFRunLoopRunHandledSource after one message when
 * return_after_source_handled is true, kCFRunLoopRunTimedOut when the time passes first,
 * kCFRunLoopRunStopped after CFRunLoopStop, kCFRunLoopRunFinished when the mode has no source. */
ZEDA_SIM_EXPORT CFRunLoopRunResult CFRunLoopRunInMode(CFRunLoopMode mode, CFTimeInterval seconds,
                                                      Boolean return_after_source_handled);
ZEDA_SIM_EXPORT void CFRunLoopStop(CFRunLoopRef run_loop);
ZEDA_SIM_EXPORT void CFRunLoopWakeUp(CFRunLoopRef run_loop);

/* ---- IOKit registry, services and user clients --------------------------------------------- */

/* A matching dictionary for services of that name; consumed by IOServiceGetMatching*. */
ZEDA_SIM_EXPORT CFMutableDictionaryRef IOServiceNameMatching(const char* name);
ZEDA_SIM_EXPORT kern_return_t IOServiceGetMatchingServices(mach_port_t main_port,
                                                           CFDictionaryRef matching,
                                                           io_iterator_t* existing);
ZEDA_SIM_EXPORT io_service_t IOServiceGetMatchingService(mach_port_t main_port,
                                                         CFDictionaryRef matching);
/* The next object of the iterator (the caller releases it), or 0 at the end. */
ZEDA_SIM_EXPORT io_object_t IOIteratorNext(io_iterator_t iterator);
ZEDA_SIM_EXPORT void IOIteratorReset(io_iterator_t iterator);
ZEDA_SIM_EXPORT kern_return_t IOObjectRetain(io_object_t object);
ZEDA_SIM_EXPORT kern_return_t IOObjectRelease(io_object_t object);
/* A new reference to the property's value (the caller releases it), or NULL without it. */
ZEDA_SIM_EXPORT CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry,
                                                          CFStringRef key, CFAllocatorRef allocator,
                                                          IOOptionBits options);

ZEDA_SIM_EXPORT kern_return_t IOServiceOpen(io_service_t service, task_port_t owning_task,
                                            uint32_t type, io_connect_t* connect);
ZEDA_SIM_EXPORT kern_return_t IOServiceClose(io_connect_t connect);

ZEDA_SIM_EXPORT kern_return_t IOConnectCallScalarMethod(mach_port_t connection, uint32_t selector,
                                                        const uint64_t* input, uint32_t input_count,
                                                        uint64_t* output, uint32_t* output_count);
ZEDA_SIM_EXPORT kern_return_t IOConnectCallStructMethod(mach_port_t connection, uint32_t selector,
                                                        const void* input_struct,
                                                        size_t input_struct_count,
                                                        void* output_struct,
                                                        size_t* output_struct_count);
ZEDA_SIM_EXPORT kern_return_t IOConnectCallAsyncStructMethod(
    mach_port_t connection, uint32_t selector, mach_port_t wake_port, uint64_t* reference,
    uint32_t reference_count, const void* input_struct, size_t input_struct_count,
    void* output_struct, size_t* output_struct_count);

/* ---- IOKit notification ports -------------------------------------------------------------- */

ZEDA_SIM_EXPORT IONotificationPortRef IONotificationPortCreate(mach_port_t main_port);
/* Destroys the port, its queued messages and its run-loop source (removed from its run loops). */
ZEDA_SIM_EXPORT void IONotificationPortDestroy(IONotificationPortRef notify);
ZEDA_SIM_EXPORT CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef notify);
ZEDA_SIM_EXPORT mach_port_t IONotificationPortGetMachPort(IONotificationPortRef notify);

#ifdef __cplusplus
}
#endif

#endif /* ZEDA_SIM_IOKIT_H */
