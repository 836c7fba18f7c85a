# Third-party parts. All come from Debian's packages, except ONNX Runtime and the packaged model
# files, which scripts/setup fetches into a cache outside the repository.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET
  libavformat libavcodec libavutil libswscale libswresample libavdevice)
pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
find_package(OpenCV 4 REQUIRED COMPONENTS core imgproc imgcodecs video dnn freetype highgui)
find_package(fmt REQUIRED)

if(DEFINED ENV{ZELMOR_CACHE})
  set(_zcache $ENV{ZELMOR_CACHE})
else()
  set(_zcache $ENV{HOME}/.cache/zelmor)
endif()
set(ZELMOR_CACHE ${_zcache} CACHE PATH "Folder of the downloaded runtime and model files")

find_path(ONNXRUNTIME_INCLUDE_DIR onnxruntime_cxx_api.h HINTS ${ZELMOR_CACHE}/onnxruntime/include NO_DEFAULT_PATH)
find_library(ONNXRUNTIME_LIBRARY onnxruntime HINTS ${ZELMOR_CACHE}/onnxruntime/lib NO_DEFAULT_PATH)
if(ONNXRUNTIME_INCLUDE_DIR AND ONNXRUNTIME_LIBRARY)
  add_library(onnxruntime SHARED IMPORTED GLOBAL)
  set_target_properties(onnxruntime PROPERTIES
    IMPORTED_LOCATION ${ONNXRUNTIME_LIBRARY}
    IMPORTED_SONAME libonnxruntime.so.1
    INTERFACE_INCLUDE_DIRECTORIES ${ONNXRUNTIME_INCLUDE_DIR})
  set(ZELMOR_HAVE_ORT ON)
else()
  message(WARNING "ONNX Runtime not found under ${ZELMOR_CACHE}/onnxruntime: run scripts/setup")
  set(ZELMOR_HAVE_ORT OFF)
endif()
set(ZELMOR_MODEL_DIR ${ZELMOR_CACHE}/models CACHE PATH "Folder of the packaged model files")
