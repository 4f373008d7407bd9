# Every third-party library comes from a Debian package (scripts/setup-deps installs them).
# Each is found once here and given a short imported name, so areas link `dep::sqlite`
# and never repeat the search.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

function(quillmere_pkg alias)
  pkg_check_modules(${alias} REQUIRED IMPORTED_TARGET GLOBAL ${ARGN})
  add_library(dep::${alias} ALIAS PkgConfig::${alias})
endfunction()

find_package(nlohmann_json 3.10 REQUIRED)
find_package(fmt REQUIRED)
quillmere_pkg(icu icu-uc icu-i18n)
quillmere_pkg(sqlite sqlite3)
quillmere_pkg(curl libcurl)
quillmere_pkg(openssl openssl)
quillmere_pkg(zlib zlib)
quillmere_pkg(zstd libzstd)
quillmere_pkg(simdjson simdjson)
quillmere_pkg(sndfile sndfile)
quillmere_pkg(soxr soxr)
quillmere_pkg(ffmpeg libavformat libavcodec libavutil libswresample)
quillmere_pkg(pulse libpulse)
quillmere_pkg(openblas openblas)
quillmere_pkg(secret libsecret-1)
quillmere_pkg(x11 x11 xtst)
quillmere_pkg(systemd libsystemd)
quillmere_pkg(archive libarchive)
quillmere_pkg(yamlcpp yaml-cpp)

# oneDNN ships no pkg-config file, and its CMake package drags in OpenCL: find the library
# itself. Its CPU threads are OpenMP's, and the runtime sets their count per calling thread.
find_library(QUILLMERE_DNNL_LIBRARY dnnl REQUIRED)
find_path(QUILLMERE_DNNL_INCLUDE_DIR oneapi/dnnl/dnnl.hpp REQUIRED)
find_package(OpenMP REQUIRED COMPONENTS CXX)
add_library(quillmere_dep_dnnl INTERFACE)
target_include_directories(quillmere_dep_dnnl SYSTEM INTERFACE ${QUILLMERE_DNNL_INCLUDE_DIR})
target_link_libraries(quillmere_dep_dnnl INTERFACE ${QUILLMERE_DNNL_LIBRARY} OpenMP::OpenMP_CXX)
add_library(dep::dnnl ALIAS quillmere_dep_dnnl)

# The ONNX converter under tools/ reads graphs through Debian's generated ONNX protobuf classes.
find_package(Protobuf REQUIRED)
find_package(ONNX REQUIRED CONFIG)
add_library(dep::onnx INTERFACE IMPORTED GLOBAL)
target_link_libraries(dep::onnx INTERFACE onnx_proto protobuf::libprotobuf)
target_compile_definitions(dep::onnx INTERFACE ONNX_API=)

# Real weights for tests and benchmarks: the shared folder beside the checkout (or beside the
# folder of worktrees) holds the Silero VAD network's ONNX export.
find_file(QUILLMERE_SILERO_VAD_ONNX silero_vad_v5.onnx
  PATHS ${PROJECT_SOURCE_DIR}/../shared/models ${PROJECT_SOURCE_DIR}/../../shared/models NO_DEFAULT_PATH)
if(NOT QUILLMERE_SILERO_VAD_ONNX)
  set(QUILLMERE_SILERO_VAD_ONNX ${PROJECT_SOURCE_DIR}/../shared/models/silero_vad_v5.onnx)
endif()

if(QUILLMERE_BUILD_APP)
  find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets)
endif()
if(QUILLMERE_BUILD_TESTS)
  find_package(GTest REQUIRED)
  find_path(HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
endif()
if(QUILLMERE_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
