/* How the interface's names are called and exported, the one platform choice of the header. */
#ifndef GPIB_PLATFORM_H
#define GPIB_PLATFORM_H

/* Windows programs call gpib-32.dll with the stdcall convention. */
#if defined(_WIN32)
#define GPIB_CALL __stdcall
#if defined(GPIB_BUILDING)
#define GPIB_API __declspec(dllexport)
#else
#define GPIB_API __declspec(dllimport)
#endif
#else
#define GPIB_CALL
#if defined(GPIB_BUILDING)
#define GPIB_API __attribute__((visibility("default")))
#else
#define GPIB_API
#endif
#endif

#endif
