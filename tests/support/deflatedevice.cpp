/*
 * Compresses a source device with zlib while it is being read, as a sequential, read-only device.
 * A read points zlib at the caller's buffer and runs deflate() until that buffer is full or the
 * stream ends, calling refillInput() when zlib has used up its block. The zlib state carries over
 * from one read to the next.
 */
#include "deflatedevice.h"

#include <zlib.h>

#include <limits>

namespace {

constexpr qint64 InputBlockSize = 64 * 1024;
// zlib adds 16 to the window size for a gzip header and trailer instead of zlib's own.
constexpr int GzipWindowBits = MAX_WBITS + 16;

} // namespace

DeflateDevice::DeflateDevice(std::unique_ptr<QIODevice> source, Format format, QObject *parent)
    : QIODevice(parent)
    , m_source(std::move(source))
    , m_stream(std::make_unique<z_stream>())
{
    const int windowBits = format == Format::Gzip ? GzipWindowBits : MAX_WBITS;
    if (deflateInit2(
            m_stream.get(), Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY)
        != Z_OK) {
        m_finished = true;
        setErrorString(QStringLiteral("zlib could not start"));
    }
}

DeflateDevice::~DeflateDevice()
{
    deflateEnd(m_stream.get());
}

bool DeflateDevice::isSequential() const
{
    return true;
}

// Returns 0 once the compressed stream is complete.
qint64 DeflateDevice::readData(char *data, qint64 maxSize)
{
    // zlib counts output in a uInt, narrower than qint64, so a larger request is cut to a short
    // read.
    const qint64 size = qMin<qint64>(maxSize, std::numeric_limits<uInt>::max());
    m_stream->next_out = reinterpret_cast<Bytef *>(data);
    m_stream->avail_out = uInt(size);
    while (m_stream->avail_out > 0 && !m_finished) {
        if (m_stream->avail_in == 0 && !m_sourceDone)
            refillInput();
        // Z_FINISH makes zlib flush what it holds and write the trailer, which may take several
        // calls before Z_STREAM_END.
        const int result = deflate(m_stream.get(), m_sourceDone ? Z_FINISH : Z_NO_FLUSH);
        if (result == Z_STREAM_END) {
            m_finished = true;
        } else if (result != Z_OK && result != Z_BUF_ERROR) {
            setErrorString(QStringLiteral("zlib failed to compress"));
            return -1;
        }
    }
    return size - m_stream->avail_out;
}

qint64 DeflateDevice::writeData(const char *, qint64)
{
    return -1;
}

void DeflateDevice::refillInput()
{
    // zlib keeps a pointer into this block between calls, so it has to stay in a member.
    m_input = m_source->read(InputBlockSize);
    m_sourceDone = m_input.isEmpty();
    m_stream->next_in = reinterpret_cast<Bytef *>(m_input.data());
    m_stream->avail_in = uInt(m_input.size());
}
