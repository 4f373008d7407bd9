# Project-wide compile flags. Kept in an interface target so third-party code found
# through the system is never compiled with them.
add_library(quillmere_flags INTERFACE)
target_compile_options(quillmere_flags INTERFACE
  -Wall -Wextra -Wno-unused-parameter)
if(QUILLMERE_WERROR)
  target_compile_options(quillmere_flags INTERFACE
    -Werror
    # Known false positives of g++ 12: reported, never fatal.
    -Wno-error=restrict -Wno-error=stringop-overflow -Wno-error=maybe-uninitialized
    -Wno-error=array-bounds -Wno-error=stringop-overread)
endif()

if(QUILLMERE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
