// Lets the compiler check printf-style calls against their format.
#pragma once

#define KELVANE_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
