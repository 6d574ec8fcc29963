# What the Windows packages (the ZIP, the MSI) hold besides the programs:
# the documents and licences as text files that Notepad shows (CR LF line
# ends, and .txt where a name had no extension that Windows knows), and the
# Windows form of the sample (spec files naming .cmd scripts, and the sample
# server with its version resource), ready to install.

# kelvane_windows_text(SOURCE NAME DESTINATION): SOURCE with CR LF line
# ends, installed as DESTINATION/NAME. Made again whenever SOURCE changes.
function(kelvane_windows_text source name destination)
  set(_out ${CMAKE_BINARY_DIR}/windows-texts/${destination}/${name})
  file(READ ${source} _text)
  string(REPLACE "\r\n" "\n" _text "${_text}")
  string(REPLACE "\n" "\r\n" _text "${_text}")
  file(WRITE ${_out} "${_text}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  install(FILES ${_out} DESTINATION ${destination} PERMISSIONS ${_kelvane_file_permissions})
endfunction()

kelvane_windows_text(${CMAKE_SOURCE_DIR}/README.md README.md ${CMAKE_INSTALL_DOCDIR})
kelvane_windows_text(${CMAKE_SOURCE_DIR}/packaging/copyright copyright.txt ${CMAKE_INSTALL_DOCDIR})
kelvane_windows_text(${CMAKE_SOURCE_DIR}/packaging/changelog changelog.txt ${CMAKE_INSTALL_DOCDIR})
# docs/ keeps its name, so that the README's links hold.
file(GLOB _kelvane_docs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.md)
foreach(_doc ${_kelvane_docs})
  get_filename_component(_name ${_doc} NAME)
  kelvane_windows_text(${_doc} ${_name} ${CMAKE_INSTALL_DOCDIR}/docs)
endforeach()
# libbz2 and libsodium are built into the Windows programs
# (cmake/windows-deps.cmake), so their licences come along.
kelvane_windows_text(${KELVANE_BZIP2_SOURCE}/LICENSE bzip2-LICENSE.txt ${CMAKE_INSTALL_DOCDIR})
kelvane_windows_text(${KELVANE_SODIUM_SOURCE}/LICENSE libsodium-LICENSE.txt ${CMAKE_INSTALL_DOCDIR})
# So are the pieces of the mingw-w64 runtime that the programs link
# statically (winpthreads, the start-up code): Debian's copyright file of
# that runtime holds their notices.
find_file(KELVANE_MINGW_COPYRIGHT copyright PATHS /usr/share/doc/mingw-w64-x86-64-dev
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(KELVANE_MINGW_COPYRIGHT)
  kelvane_windows_text(${KELVANE_MINGW_COPYRIGHT} mingw-w64-copyright.txt ${CMAKE_INSTALL_DOCDIR})
else()
  message(WARNING "The copyright file of mingw-w64-x86-64-dev is missing: the packages lack the runtime's notices")
endif()

# The sample: the Windows spec files, the packages' files as they are (the
# vendor's bytes, which the spec files and digests name) with .cmd scripts
# in place of the POSIX ones, signed (windows-sample-signed.cmake: its
# public key, lists and signatures beside the spec files), and the sample
# server in product\.
include(${CMAKE_SOURCE_DIR}/cmake/windows-sample-signed.cmake)
install(DIRECTORY ${KELVANE_WINDOWS_SAMPLE}/ DESTINATION ${KELVANE_INSTALL_EXAMPLESDIR}
        FILE_PERMISSIONS ${_kelvane_file_permissions})
install(TARGETS kelvane-sample-server RUNTIME DESTINATION ${KELVANE_INSTALL_EXAMPLESDIR}/product)
