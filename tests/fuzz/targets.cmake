# The fuzz targets, one line each: the target's name (its folder beside this
# file holds fuzz_NAME.cpp, seeds/ and regressions/) and the program's
# sources that it reads with. Included by this folder's own project, which
# builds each target with libFuzzer, and by the tests, which replay each
# target's seeds and regressions.
# The program's own folder, which the readers of its files open it through.
set(TALVIX_OWN_FOLDER_SOURCES common/ownfolder.cpp common/diagnostics.cpp
    platform/folderhandle.cpp platform/unix/platform_unix.cpp)
talvix_fuzz_target(schemareader SOURCES updater/release/schemareader.cpp updater/release/jsoncursor.cpp)
talvix_fuzz_target(chunkindex SOURCES updater/transfer/chunkindex.cpp updater/transfer/contentchunker.cpp updater/release/sha256.cpp)
talvix_fuzz_target(installrecord SOURCES updater/state/installrecord.cpp updater/release/sha256.cpp ${TALVIX_OWN_FOLDER_SOURCES})
talvix_fuzz_target(resumenote SOURCES updater/transfer/resumenote.cpp ${TALVIX_OWN_FOLDER_SOURCES})
talvix_fuzz_target(httpresponseparser SOURCES updater/net/httpresponseparser.cpp)
