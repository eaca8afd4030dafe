# Flags shared by every Windows binary: static run time (a program needs nothing beside it),
# DWARF-4 debug information that the symbol engine reads, C99 printf behaviour.
add_compile_options(-gdwarf-4 -O2 -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00 WINVER=0x0A00
                        __USE_MINGW_ANSI_STDIO=1)
add_link_options(-static -static-libgcc -static-libstdc++)

