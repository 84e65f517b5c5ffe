#include "tests/fuzz/support/fuzzsupport.h"
#include "updater/transfer/resumenote.h"

// A resume note as it lies in the staging folder. What a note is read to say
// it says again once written.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const ResumeNote note
        = ResumeNote::fromJson(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));
    const ResumeNote again = ResumeNote::fromJson(note.toJson());
    fuzzCheck(again.url == note.url && again.validator == note.validator,
        "a note reads back as it was written");
    return 0;
}
