#include "tests/fuzz/support/fuzzsupport.h"
#include "updater/net/httpresponseparser.h"

namespace {

struct Outcome {
    HttpResponseParser::State state;
    int status;
    QByteArray body;
};

// Offers the reply as a connection would, piece bytes at a time (all at
// once when piece is 0), each time with what the parser left unused.
Outcome parseInPieces(QByteArrayView reply, qsizetype piece)
{
    HttpResponseParser parser;
    QByteArray body;
    QByteArray pending;
    qsizetype offered = 0;
    using State = HttpResponseParser::State;
    while (parser.state() != State::Complete && parser.state() != State::Failed) {
        const qsizetype before = pending.size();
        const qsizetype used = parser.parse(pending, &body);
        fuzzCheck(used >= 0 && used <= pending.size(), "it uses no more than it was offered");
        pending.remove(0, used);
        if (used > 0 || parser.state() == State::Complete || parser.state() == State::Failed)
            continue;
        if (offered == reply.size())
            break;
        const qsizetype more = piece > 0 ? qMin(piece, reply.size() - offered)
                                         : reply.size() - offered;
        pending.append(reply.sliced(offered, more));
        offered += more;
        fuzzCheck(pending.size() > before, "what is offered grows");
    }
    if (parser.state() != State::Complete && parser.state() != State::Failed) {
        parser.connectionClosed();
        parser.parse(pending, &body);
    }
    fuzzCheck(body.size() <= reply.size(), "the body comes from the reply's bytes");
    return { parser.state(), parser.headComplete() ? parser.status() : 0, body };
}

} // namespace

// A reply as a host sends it. The first byte picks the size of the pieces it
// arrives in; however it is cut, it must read the same.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const qsizetype piece = data[0] % 32 + 1;
    const QByteArrayView reply(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    const Outcome whole = parseInPieces(reply, 0);
    const Outcome cut = parseInPieces(reply, piece);
    fuzzCheck(whole.state == cut.state, "the same state however the reply is cut");
    fuzzCheck(whole.status == cut.status, "the same status however the reply is cut");
    fuzzCheck(whole.body == cut.body, "the same body however the reply is cut");
    return 0;
}
