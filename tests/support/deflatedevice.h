#pragma once

#include <QByteArray>
#include <QIODevice>

#include <memory>

struct z_stream_s;

// Reads another device and yields it compressed, a block at a time, so a
// large file is never held in memory whole. Zlib is HTTP's "deflate" coding.
class DeflateDevice : public QIODevice {
    Q_OBJECT

public:
    enum class Format { Zlib, Gzip };

    // source: opened for reading.
    DeflateDevice(std::unique_ptr<QIODevice> source, Format format, QObject *parent = nullptr);
    ~DeflateDevice() override;

    bool isSequential() const override;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 maxSize) override;

private:
    void refillInput();

    std::unique_ptr<QIODevice> m_source;
    std::unique_ptr<z_stream_s> m_stream;
    QByteArray m_input;
    bool m_sourceDone = false;
    bool m_finished = false;
};
