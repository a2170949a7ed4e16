#ifndef VELTROX_EFD_BOUNDARY_H
#define VELTROX_EFD_BOUNDARY_H

/* Everything efd.dll and the program that loads it agree on, in C so that any
 * caller of the engine can read it: the exported functions, the session block
 * the hook receives, and the edit slots the hook fills.
 *
 * The engine and the program share one process. A record word is an
 * address-sized unsigned integer; texts are addresses of zero-terminated
 * GB18030 byte strings (0 reads as the empty text); integers (session number,
 * type code, edit code) sit in the low 32 bits of their word. Offsets are a
 * word index times the word size. */

#include <stddef.h>
#include <stdint.h>
#include <string.h>

typedef uintptr_t RecordWord;

/* ---- the session block: seven text words, a number and the type code. A
 * websocket event gives the words the meanings in the comments. */
enum BlockWord {
  kWordUrl = 0,          /* websocket: frame type name */
  kWordHeaders = 1,      /* websocket: close reason */
  kWordCookie = 2,       /* websocket: message number text */
  kWordProcess = 3,      /* websocket: "True"/"False" final frame */
  kWordBody = 4,         /* websocket: payload */
  kWordContentType = 5,  /* websocket: "True"/"False" outbound */
  kWordBodyLength = 6,   /* websocket: payload length */
  kWordSessionId = 7,    /* websocket: message number */
  kWordTypeCode = 8
};

enum BlockLayout {
  kBlockTexts = 7, /* the words before the number are all texts */
  kBlockWords = 9,
  kBlockBytes = kBlockWords * sizeof(RecordWord)
};

/* What an event reports, in the type code word. */
enum EventType {
  kTypeRecv = 0,
  kTypeSend = 1,
  kTypeWebSocket = 2,
  /* Only for a host that asks for it (kHookSentOnFailed): a request whose URL
   * the hook's edit changed got no answer from where it was sent (it could
   * not be resolved, connected to, its TLS failed, it timed out), or was not
   * sent there at all (the engine refused the address). The URL word is
   * where it was to go; the headers word always holds the reason, whatever
   * words the host reads. The hook's edits are not read. */
  kTypeSentOnFailed = 4
};

/* ---- what the hook reads. A host may tell the engine, before InitFiddler,
 * which events its hook is called for (an EventType's bit, 1 << type) and
 * which words of their blocks it reads (a BlockWord's bit, 1 << word; the
 * number and the type code are always there). The engine then makes no word
 * and holds no body that the hook does not read: a word not asked for is the
 * empty text, a body not asked for goes on as it arrives (its word is empty,
 * its length word the declared length, 0 when chunked, and body edits have
 * nothing to act on), and an event not asked for raises no call. A host that
 * never tells gets every event with every word. */
enum HookEvents {
  kHookRecv = 1u << kTypeRecv,
  kHookSend = 1u << kTypeSend,
  kHookWebSocket = 1u << kTypeWebSocket,
  kHookEveryEvent = kHookRecv | kHookSend | kHookWebSocket,
  /* Not an event but a wish beside them: a session whose URL holds "443"
   * anywhere is never reported, unless the host sets this bit; its hook is
   * then called for such sessions as for any other and judges them itself. */
  kHookUrlsHolding443 = 1u << 3,
  /* An event beside the others, never part of kHookEveryEvent: a host that
   * never asks for it gets no such call. */
  kHookSentOnFailed = 1u << kTypeSentOnFailed
};
enum HookWords {
  kHookEveryWord = (1u << kBlockTexts) - 1
};

/* ---- the edit slots: ten slots of three words (code, text1 address, text2
 * address), filled from the first without gaps. A code of 0 marks a free slot
 * and the end of the list; the engine reads the low byte of the code word as
 * a signed 8-bit number. */
enum SlotLayout {
  kSlotCount = 10,
  kSlotWords = 3,
  kSlotBytes = kSlotWords * sizeof(RecordWord),
  kSlotAreaBytes = kSlotCount * kSlotBytes
};

/* Codes 1 to 15, 17 and 18 edit a send or recv event's session; 15 and 16 edit a
 * websocket message's payload. */
enum EditCode {
  kEditReplaceInResponseBody = 1,
  kEditSetResponseBody = 2,
  kEditPrependToResponseBody = 3,
  kEditAddSetCookie = 4,
  kEditRemoveSetCookie = 5,
  kEditPutResponseHeader = 6,
  kEditSetResponseBodyBytes = 7, /* text1 is base64 */
  kEditSetRequestBody = 8,
  kEditSetRequestBodyBytes = 9, /* text1 is base64 */
  kEditSetUrl = 10,
  kEditReplaceInUrl = 11,
  kEditAppendQueryParameter = 12,
  kEditReplaceInRequestBody = 13,
  kEditSetRequestCookie = 14,
  kEditPutHeaderOrReplaceInPayload = 15, /* a request header on sessions, a payload edit on messages */
  kEditSetPayload = 16,
  /* On a send event that the hook sends elsewhere, 17 or 18 ask for its
   * answer to read as the page's own origin's. Their texts are UTF-8, as the
   * request's URL is (not GB18030 as every other text of the hook), and are
   * addresses, nothing else: the page's side (text1) and where its requests
   * went (text2). The URL before the hook's edits is the page's own. Before
   * the request leaves, its Origin naming text1's origin becomes the origin
   * of the request's new URL, and its Referer on that origin that origin and
   * "/". When the answer's head arrives, every Set-Cookie loses its Domain
   * (and on a plain http page not on loopback, Secure, with SameSite=None as
   * Lax), and a Location (absolute or relative to the new URL, dot segments
   * resolved) that text2 stands for becomes the address of text1 it stands
   * for; the server is compared as a server (scheme, host in any case, the
   * default port written or not) and the rest byte for byte, escapes in
   * either case. A host that sends neither gets its answers as they came. */
  /* Two whole URLs: only a Location that is text2 becomes text1. */
  kEditKeepLocalOrigin = 17,
  /* Two prefixes: text1 + rest went to text2 + rest, for a rest that is empty
   * or begins with '/', '?' or '#' (any rest when text1 ends in '/', '?' or
   * '='). A Location that is text2 + such a rest, on text2's server (when
   * text2 is a server alone, the rest begins with '/', '?', '#' or is
   * empty), becomes text1 + rest. An empty text2 maps no Location: the page's
   * requests all went to one address, which stands for none of them. */
  kEditKeepLocalOriginByPrefix = 18
};

/* The second text of an edit that has only one; the engine does not read it. */
#if defined(__GNUC__)
__attribute__((unused))
#endif
static const char kUnusedText[] = "\x14";

#if defined(__cplusplus)
static_assert(kBlockBytes == 9 * sizeof(void*), "a session block is nine address-sized words");
static_assert(kSlotAreaBytes == 30 * sizeof(void*), "ten slots of three address-sized words");
static_assert(sizeof(RecordWord) == sizeof(void*), "a record word holds an address");
#else
_Static_assert(kBlockBytes == 9 * sizeof(void*), "a session block is nine address-sized words");
_Static_assert(kSlotAreaBytes == 30 * sizeof(void*), "ten slots of three address-sized words");
_Static_assert(sizeof(RecordWord) == sizeof(void*), "a record word holds an address");
#endif

/* Word `index` of the block or slot area at `area`. The areas come as plain
 * addresses with no alignment promised, so words are copied, not dereferenced. */
static inline RecordWord ReadWord(RecordWord area, size_t index) {
  RecordWord word;
  memcpy(&word, (const void*)(area + index * sizeof(RecordWord)), sizeof word);
  return word;
}

static inline void WriteWord(RecordWord area, size_t index, RecordWord word) {
  memcpy((void*)(area + index * sizeof(RecordWord)), &word, sizeof word);
}

/* The zero-terminated text at `address`; 0 reads as the empty text. */
static inline const char* TextAt(RecordWord address) { return address != 0 ? (const char*)address : ""; }

/* ---- the exported functions. C names; the platform's standard calling
 * convention on 32-bit Windows and none elsewhere. Booleans cross as int32_t 0
 * or 1. A text result is owned by the engine and stays valid until the next
 * call of the same function on the same thread. */
#if defined(_WIN32) && !defined(_WIN64)
#define EFD_CALL __stdcall
#else
#define EFD_CALL
#endif

/* Marks what leaves the library that defines it; a caller sees plain
 * declarations. */
#if defined(EFD_BUILD)
#define EFD_API __attribute__((visibility("default")))
#else
#define EFD_API
#endif

/* The hook the engine calls for every reported event: the session block and
 * the edit-slot area, both valid until the hook returns. */
typedef void EfdHook(uintptr_t block, uintptr_t slots);

#if defined(__cplusplus)
extern "C" {
#endif

/* Starts listening on `port` (its low 16 bits) and reporting to `hook`. */
EFD_API int32_t EFD_CALL InitFiddler(int32_t port, uintptr_t hook);
EFD_API void EFD_CALL CloseFiddler(void);
EFD_API void EFD_CALL StartSSL(int32_t on);
EFD_API void EFD_CALL AutoStartFiddlerProxy(int32_t on);
/* URLs containing `pattern` get their bodies reported in base64. */
EFD_API void EFD_CALL SetBase64(const char* pattern);
EFD_API const char* EFD_CALL sslGetKey(void);
EFD_API const char* EFD_CALL sslGetCert(void);
EFD_API void EFD_CALL sslSetKey(const char* text);
EFD_API void EFD_CALL sslSetCert(const char* text);
EFD_API int32_t EFD_CALL rootCertIsTrusted(void);
EFD_API int32_t EFD_CALL CreateRootCert(void);
/* 1 when the root is trusted, -1 when there is no root or a store refused it. */
EFD_API int32_t EFD_CALL InstCert(void);
EFD_API int32_t EFD_CALL removeCerts(void);
EFD_API int32_t EFD_CALL rootCertExists(void);
EFD_API int32_t EFD_CALL rootCertIsMachineTrusted(void);
/* What the engine could not do to the machine since the last call, one line
 * each, and forgets it. */
EFD_API const char* EFD_CALL TakeSystemNotes(void);
/* What the hook reads (see HookEvents above), from the next InitFiddler on. */
EFD_API void EFD_CALL SetHookReads(uint32_t events, uint32_t words);
/* Which sessions the hook acts on: those whose URL, as the URL word would
 * hold it, begins with one of the `count` zero-terminated texts at
 * `leadingTexts`, ASCII letters compared in either case. Every other session
 * is served without a call to the hook: no send, recv or failed event, nor
 * its WebSocket messages. Only the bytes of a text before its first byte of
 * 0x80 or above are compared, and a URL holding such a byte is always the
 * hook's, so a text may take more URLs than it spells, never fewer. A count
 * of 0 leaves the hook no session; a negative count, as a host that never
 * calls, every session. The texts are copied before the call returns.
 * Safe to call while the engine runs, from any thread: a request whose head
 * has arrived after the call returned is judged by the new texts, so a host
 * that grows the texts before its hook can act on more URLs, and shrinks
 * them only after, misses no request. */
EFD_API void EFD_CALL SetHookTakes(const char* const* leadingTexts, int32_t count);
/* From the next InitFiddler on, with `on` non-zero, a client that speaks TLS
 * to the engine (a decrypted tunnel, the localhost TLS endpoint) is offered
 * HTTP/2 (ALPN "h2", and "http/1.1" still). Each of its streams is a request
 * as one over HTTP/1.1 is: the hook sees it and its edits apply, and it goes
 * on to its server over HTTP/1.1. 0, as a host that never calls: HTTP/1.1
 * only, and the handshake offers no protocol. */
EFD_API void EFD_CALL SetHttp2(int32_t on);

/* ---- the console's side of the engine. A host that calls none of these gets
 * what it always got: a request for the engine's own address answered 508, no
 * record kept. */

/* From the next InitFiddler on, a request for the engine's own address by one
 * of its own names (http://127.0.0.1:PORT/..., http://localhost:PORT/...,
 * http://[::1]:PORT/..., sent straight to the port or through it) from a
 * program of the engine's own user on this machine is the host's page: its head and body, as they came
 * (an absolute-form target made origin-form, Host kept), go to the HTTP server
 * listening on the Unix socket at `socketPath`, one request per connection,
 * and what that server writes back until it closes the connection goes to the
 * client, whose connection is then closed. Such a request from another
 * machine, or from a program of another user, gets 403; by any other name (a DNS answer pointing elsewhere at this
 * port) it stays a request for the engine itself. These requests are not
 * reported to the hook and not recorded. NULL or "" turns it off. */
EFD_API void EFD_CALL SetOwnPages(const char* socketPath);

/* From the next InitFiddler on, keep a record of the requests the engine
 * handles, newest last, heads only, within `budgetBytes` (the oldest entries
 * go first); 0, as a host that never calls, keeps none. The record starts
 * empty at each InitFiddler. */
EFD_API void EFD_CALL SetRecord(uint64_t budgetBytes);

/* The record's entries numbered above `after`, at most `limit` of them (the
 * oldest first), as a UTF-8 JSON object:
 *   {"entries": [ENTRY...], "last": N, "dropped": D}
 * "last" is the number of the newest entry kept (0: none yet) and "dropped"
 * how many entries the budget has dropped since InitFiddler. An ENTRY is
 *   {"id": n,                 numbered from 1, rising
 *    "session": n,            the session number the hook's block gives it
 *    "started": ms,           when its head arrived, ms since 1970 (UTC)
 *    "duration": ms,          to the end of the answer or the failure (a double)
 *    "method": "GET",
 *    "url": "...",            absolute, as the client sent it
 *    "sentTo": "...",         where it went, after the hook's edits
 *    "status": n,             the status the client got; 0 for none
 *    "failure": "kind",       "" when the server answered, else one of
 *                             "resolve" "refused" "certificate" "timeout"
 *                             "loop" "refused-by-proxy" "client-gone" "other"
 *    "cause": "...",          the proxy's own words for a failure, else ""
 *    "bytesOut": n,           request body bytes sent on
 *    "bytesIn": n,            response body bytes passed to the client
 *    "tunnel": false,         an opaque CONNECT tunnel (its bytes, no requests)
 *    "requestIn": "...",      the request head as it came (lines, CRLF)
 *    "requestOut": "...",     as it went on ("" when it went nowhere)
 *    "responseIn": "...",     the answer's head as it came ("" for none)
 *    "responseOut": "..."}    as it went to the client
 * Bytes that are not UTF-8 are written as U+FFFD. An `after` of 0 and a
 * negative `limit` give everything kept. NULL while no record is kept. */
EFD_API const char* EFD_CALL ReadRecord(uint64_t after, int32_t limit);

#if defined(__cplusplus)
}
#endif

#endif /* VELTROX_EFD_BOUNDARY_H */
