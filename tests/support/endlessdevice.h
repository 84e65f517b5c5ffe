#pragma once

#include <QIODevice>

// A body that never ends: a short text repeated, made as it is read, so an
// endless reply costs no memory.
class EndlessDevice : public QIODevice {
    Q_OBJECT

public:
    explicit EndlessDevice(QObject *parent = nullptr);

    bool isSequential() const override;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 maxSize) override;

private:
    qint64 m_produced = 0;
};
