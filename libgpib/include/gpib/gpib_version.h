/* The interface level this library carries out, for programs that check it when compiling. */
#ifndef GPIB_VERSION_H
#define GPIB_VERSION_H

#define GPIB_MAJOR_VERSION 4
#define GPIB_MINOR_VERSION 3
#define GPIB_MICRO_VERSION 6

#define GPIB_CHECK_VERSION(major, minor, micro)                                        \
    (GPIB_MAJOR_VERSION > (major) ||                                                   \
     (GPIB_MAJOR_VERSION == (major) && GPIB_MINOR_VERSION > (minor)) ||                \
     (GPIB_MAJOR_VERSION == (major) && GPIB_MINOR_VERSION == (minor) &&                \
      GPIB_MICRO_VERSION >= (micro)))

#endif
