# The Debian package of the Linux program, built by CPack (cpack -G DEB in a
# configured build; scripts/package.sh deb does it all): the program, its
# bridge library, the manual page, the systemd user unit, the swap system unit
# with its script, and the bash completion.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orbelune)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quillmark")
set(CPACK_PACKAGE_CONTACT "Quillmark Orbelune maintainers <orbelune@quillmark.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "volatile drive in the spare memory of a graphics card")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "volatile drive in the spare memory of a graphics card
 Orbelune mounts a drive at a directory through FUSE and keeps its files in
 the memory of an OpenCL device (a graphics card), small ones in host memory.
 Everything on it is gone when the program ends: a scratch drive for builds,
 caches and temporary data.
 .
 Includes a systemd user unit that mounts the drive at login, a system unit
 that puts swap on a drive (orbelune-swap), and bash completion.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The paths compiled into the program and the unit are those of the install
# prefix: the package keeps them.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
# Linked libraries (libfuse3, the C and C++ runtimes) are found by
# dpkg-shlibdeps. The OpenCL loader is opened at run time, so it is named
# here, and FUSE's mount helper (fusermount3) is a program.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fuse3, ocl-icd-libopencl1 | libopencl1")
# A runtime for the device: the graphics driver's, or pocl on the processor.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "opencl-icd")
include(CPack)
