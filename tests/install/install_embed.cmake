# cmake -P script run by the test install_embed_example (see CMakeLists.txt for its variables).
# Every step must succeed; the first failure ends the script with a message saying which.
cmake_minimum_required(VERSION 3.25)

function(step name)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
    TIMEOUT 90)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${name} failed (${rc}):\n${ARGN}\n${out}\n${err}")
  endif()
  set(STEP_OUT "${out}" PARENT_SCOPE)
endfunction()

if(NOT FFMPEG)
  message("SKIP: the ffmpeg command is missing")
  cmake_language(EXIT 77)
endif()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/base)

# 1. Install the build (into the prefix itself, whatever DESTDIR the environment has).
unset(ENV{DESTDIR})
step("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
set(expected
  lib/libZelmor.ALPR.Core.so
  include/zelmor/client/CameraWrapper.h include/zelmor/base/Callback.h include/zelmor/base/ClientRecords.h
  include/zelmor/base/GlobalProvider.h include/zelmor/store/CameraProvider.h include/zelmor/analytics/VASetting.h
  include/zelmor/alpr/LicensePlateRecognitionResult.h
  lib/cmake/Zelmor/ZelmorConfig.cmake lib/cmake/Zelmor/ZelmorConfigVersion.cmake
  lib/cmake/Zelmor/ZelmorTargets.cmake lib/pkgconfig/zelmor.pc bin/zelmor)
if(HAVE_ENGINE)
  list(APPEND expected lib/libSimpleLPR3_native.so lib/libonnxruntime.so.1
    lib/models/ch_PP-OCRv4_rec_infer.onnx lib/models/ppocr_keys_v1.txt lib/models/plate_lines_rec.onnx
    lib/models/plate_lines_keys.txt)
endif()
foreach(f ${expected})
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

# Only the client's headers are installed, and each one compiles on its own from the installed tree
# (so none names a header that stayed behind).
foreach(internal live/Player.h alpr/ALPRCore.h alpr/SimpleLPR_API.h base/Log.h record/RecordFile.h PlateEngine.h)
  if(EXISTS ${prefix}/include/zelmor/${internal})
    message(FATAL_ERROR "an internal header was installed: ${internal}")
  endif()
endforeach()
file(GLOB_RECURSE installed_headers RELATIVE ${prefix}/include/zelmor ${prefix}/include/zelmor/*.h)
foreach(h ${installed_headers})
  file(WRITE ${WORK_DIR}/header_alone.cpp "#include \"${h}\"\nint main() { return 0; }\n")
  step("${h} compiles alone" ${CXX_COMPILER} -std=c++20 -fsyntax-only -I${prefix}/include/zelmor
    ${WORK_DIR}/header_alone.cpp)
endforeach()

# The installed tool runs from the prefix alone (its RPATH finds the installed core).
step("bin/zelmor --version" ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${prefix}/bin/zelmor --version)

# 2. Build the example against the installed package, as a client project would.
set(flags "")
if(SANITIZE)
  # The core was built with sanitizers, whose runtime must come first in the program.
  list(JOIN SANITIZE "," san)
  set(flags "-fsanitize=${san}")
endif()
step("configure examples/embed" ${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/embed -B ${WORK_DIR}/embed
  -G ${GENERATOR} -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  -DCMAKE_CXX_FLAGS=${flags} -DCMAKE_PREFIX_PATH=${prefix})
step("build examples/embed" ${CMAKE_COMMAND} --build ${WORK_DIR}/embed)

# The pkg-config file gives what a compile and link of the example need.
if(PKG_CONFIG)
  set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
  step("pkg-config" ${PKG_CONFIG} --cflags --libs zelmor)
  string(STRIP "${STEP_OUT}" pc)
  if(NOT pc MATCHES "-lZelmor\\.ALPR\\.Core" OR NOT pc MATCHES "-I[^ ]*/include/zelmor")
    message(FATAL_ERROR "zelmor.pc gives: ${pc}")
  endif()
  separate_arguments(pc UNIX_COMMAND "${pc}")
  step("build with pkg-config" ${CXX_COMPILER} -std=c++20 ${flags} -o ${WORK_DIR}/embed_pc
    ${SOURCE_DIR}/examples/embed/main.cpp ${pc})
endif()

# 3. Run it on a two-second video: it plays the file to its end and exits 0.
set(video ${WORK_DIR}/clip.mp4)
step("ffmpeg" ${FFMPEG} -nostdin -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 2
  -c:v libx264 -pix_fmt yuv420p ${video})
step("run the example" ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ZELMOR_BASE_DIR=${WORK_DIR}/base
  LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/../lsan.supp
  TSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/../tsan.supp
  ${WORK_DIR}/embed/zelmor_embed ${video} 30)
message("${STEP_OUT}")
if(NOT STEP_OUT MATCHES "CAMERA_CONNECTED camera=1" OR NOT STEP_OUT MATCHES "CAMERA_LOST_CONNECTION camera=1"
   OR NOT STEP_OUT MATCHES "done")
  message(FATAL_ERROR "the example did not report the camera's connection and its end")
endif()

# With the engine installed, start-up loaded it and its models from the prefix.
if(HAVE_ENGINE)
  file(GLOB logs ${WORK_DIR}/base/logs/*/live_view_log.txt)
  if(NOT logs)
    message(FATAL_ERROR "the example wrote no log under ${WORK_DIR}/base")
  endif()
  foreach(log ${logs})
    file(READ ${log} text)
    if(text MATCHES "Setup SimpeLPR fail[^\n]*")
      message(FATAL_ERROR "the installed plate engine did not start: ${CMAKE_MATCH_0}")
    endif()
  endforeach()
endif()
