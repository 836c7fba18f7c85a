# What `cmake --install build --prefix P` lays out under P:
#   lib/      libZelmor.ALPR.Core.so, the plate engine with ONNX Runtime beside it, lib/models/
#   include/zelmor/   the public headers, in their floor folders ("client/CameraWrapper.h")
#   bin/      zelmor
#   lib/cmake/Zelmor/ the CMake package: find_package(Zelmor) gives Zelmor::Core
#   lib/pkgconfig/zelmor.pc
# Installed binaries find their libraries through the RPATH $ORIGIN/../lib; the core loads the
# engine from its own folder and the engine its models from the "models" folder next to itself.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZELMOR_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Zelmor)

# The core library, exported as Zelmor::Core.
set_target_properties(ZelmorCore PROPERTIES EXPORT_NAME Core)
set_property(TARGET ZelmorCore APPEND PROPERTY INTERFACE_COMPILE_FEATURES cxx_std_20)
install(TARGETS ZelmorCore EXPORT ZelmorTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

# Public headers: only what a client needs, the front door, the base records and codes, the
# settings records, and what their signatures name. Their folders (the floors) are kept, because
# they include each other by folder ("base/Callback.h"); tests/install checks that each one
# compiles on its own from the installed tree.
set(ZELMOR_PUBLIC_HEADERS
  client/CameraWrapper.h
  base/Callback.h base/ClientObject.h base/ClientRecords.h base/GlobalProvider.h
  store/CameraProvider.h analytics/VASetting.h record/RecordSetting.h
  alpr/LicensePlateRecognitionResult.h alpr/DetectPlateResult.h
  platform/MyCriticalSection.h platform/Platform.h)
foreach(_h IN LISTS ZELMOR_PUBLIC_HEADERS)
  get_filename_component(_dir ${_h} DIRECTORY)
  install(FILES ${CMAKE_SOURCE_DIR}/core/${_h} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zelmor/${_dir})
endforeach()

# The plate engine, a module the core loads at run time (not linked, so not exported), with the
# runtime it needs and its model files.
if(TARGET SimpleLPR3_native)
  install(TARGETS SimpleLPR3_native LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  if(TARGET onnxruntime)
    # The cache holds libonnxruntime.so as a link to the real file: install the file itself under
    # the name the engine asks for.
    get_target_property(_ort onnxruntime IMPORTED_LOCATION)
    get_filename_component(_ort ${_ort} REALPATH)
    install(FILES ${_ort} DESTINATION ${CMAKE_INSTALL_LIBDIR} RENAME libonnxruntime.so.1)
  endif()
  install(FILES ${ZELMOR_MODEL_DIR}/ch_PP-OCRv4_rec_infer.onnx ${ZELMOR_MODEL_DIR}/ppocr_keys_v1.txt
                ${ZELMOR_MODEL_DIR}/ch_PP-OCRv4_det_infer.onnx
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/models)
  install(FILES ${CMAKE_SOURCE_DIR}/plate_engine/models/plate_lines_rec.onnx
                ${CMAKE_SOURCE_DIR}/plate_engine/models/plate_lines_keys.txt
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/models)
  # The faster recognisers and the vehicle finder ("centernet.onnx", converted at build time) are
  # aids: the engine reads without them.
  install(FILES ${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/models/ch_PP-OCRv4_rec_infer.fused.onnx
                ${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/models/ch_PP-OCRv4_rec_infer.int8.onnx
                ${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/models/centernet.onnx
                ${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/models/esrgan_medium_x4.onnx
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/models OPTIONAL)
endif()

install(TARGETS zelmor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The CMake package. Its config finds the OpenCV parts the core links publicly.
set(ZELMOR_OPENCV_COMPONENTS ${OpenCV_LIBS})
list(TRANSFORM ZELMOR_OPENCV_COMPONENTS REPLACE "^opencv_" "")
list(JOIN ZELMOR_OPENCV_COMPONENTS " " ZELMOR_OPENCV_COMPONENTS)
install(EXPORT ZelmorTargets NAMESPACE Zelmor:: FILE ZelmorTargets.cmake
  DESTINATION ${ZELMOR_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ZelmorConfig.cmake.in
  ${CMAKE_BINARY_DIR}/ZelmorConfig.cmake
  INSTALL_DESTINATION ${ZELMOR_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/ZelmorConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/ZelmorConfig.cmake ${CMAKE_BINARY_DIR}/ZelmorConfigVersion.cmake
  DESTINATION ${ZELMOR_INSTALL_CMAKEDIR})

# The pkg-config file, with paths relative to the prefix it is installed under.
configure_file(${CMAKE_CURRENT_LIST_DIR}/zelmor.pc.in ${CMAKE_BINARY_DIR}/zelmor.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/zelmor.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
