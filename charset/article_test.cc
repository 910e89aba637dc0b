/*
 * Checks the conversion of whole news articles: the tests build an article as one string, hand it
 * to charset::to_cp437 or charset::is_plain, and compare the result with expected bytes. The
 * larger tests walk a table and stream the case name into the failure message, so a new rule is
 * normally one more row. Input text is framed by header lines that have to come back intact, which
 * also catches damage outside the part under test. Accented output is spelled in code page 437:
 * \x81 is ü, \x82 is é, \x84 is ä, \x94 is ö and \xE1 is ß.
 */
#include "charset/article.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/mime_environment.h"

namespace {

using namespace std::string_literals;
using Article = ::testing::Test;

// Ends in a line end so that further header lines can be appended directly. The cases wrap it in
// std::string because two char arrays cannot be joined with +.
constexpr char kMime[] = "MIME-Version: 1.0\n";
// Two complete header lines, used in two places: after kMime as the article's own header, and
// inside a multipart body as the header of one part, where the case adds the closing empty line
// itself.
constexpr char kQpUtf8[] =
    "Content-Type: text/plain; charset=UTF-8\nContent-Transfer-Encoding: quoted-printable\n";

// The texts are std::string, not const char*, because a body may hold a NUL: with the s suffix
// "plain a\0b text" keeps its full length, while a pointer would end it after the first a of
// "a\0b".
struct BodyCase {
  const char* name;
  // Each line brings its own line end; the test adds only the empty line that closes the header.
  // An empty string gives an article without MIME headers.
  std::string header;  // the lines after "Newsgroups: misc"
  std::string body;
  // Some literals are split, as in "Gr\x81\xE1" "e aus", because a hex escape takes in as many hex
  // digits as follow: unsplit, the e would be read as part of \xE1e. Keep the split wherever a
  // digit or a letter from a to f comes after an escape.
  std::string expected;  // the body as converted
};

// The declared charset does not settle how bytes are read. ISO-8859-1 is taken as windows-1252, so
// =80 gives EUR; text sent as UTF-8 under us-ascii or an unknown name is still read as UTF-8; and
// bytes that are not valid UTF-8 under a UTF-8 label are read as a single-byte charset, so caf\xE9
// becomes caf\x82.
TEST_F(Article, BodiesDecodedAndWrittenInCodePage437) {
  // Sizes in the attachment lines count decoded content: 16 base64 characters with two of padding
  // give 16 / 4 * 3 - 2 = 10 bytes. In a multipart the line end before a boundary belongs to the
  // boundary, so "abc\n" counts 3 and the inner message 14 + 2 + 4 = 20. A body that is one single
  // part keeps its last line end, so "%PDF-1.4\n" counts 9.
  const BodyCase cases[] = {
      {"quoted-printable UTF-8 with a soft break", std::string(kMime) + kQpUtf8,
       "Gr=C3=BC=C3=9Fe aus K=C3=B6ln, 20 =E2=82=AC, a long line that is=\n broken softly\n",
       "Gr\x81\xE1"
       "e aus K\x94ln, 20 EUR, a long line that is broken softly\n"},
      {"quoted-printable ISO-8859-1 read as windows-1252",
       std::string(kMime) + "Content-Type: text/plain; charset=iso-8859-1\n"
                            "Content-Transfer-Encoding: quoted-printable\n",
       "S=E3o Paulo =80 =E9t=E9 =93ok=94\n", "Sao Paulo EUR \x82t\x82 \"ok\"\n"},
      {"base64 UTF-8",
       std::string(kMime) +
           "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n",
       "R3LDvMOfZSBhdXMgS8O2bG4Kz4Ag4omIIDMuMTQK\n",
       "Gr\x81\xE1"
       "e aus K\x94ln\npi \xF7 3.14\n"},
      {"base64 Latin-1 under another name",
       std::string(kMime) +
           "Content-Type: text/plain; charset=\"latin1\"\nContent-Transfer-Encoding: BASE64\n",
       "U+NvIEpv428K\n", "Sao Joao\n"},
      {"8-bit UTF-8 without MIME headers", "",
       "Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x80\x94 \xCF\x80\n",
       "Gr\x81\xE1"
       "e - pi\n"},
      {"8-bit windows-1252 without MIME headers", "", "\x93quoted\x94 \x96 caf\xE9 \x85 \x81\n",
       "\"quoted\" - caf\x82 ... ?\n"},
      {"Latin-1 ã never becomes the line end", "", "S\xE3o Paulo\n", "Sao Paulo\n"},
      {"nor does π", "", "\xCF\x80 = 3.14\n", "pi = 3.14\n"},
      {"us-ascii declared, UTF-8 sent",
       std::string(kMime) + "Content-Type: text/plain; charset=us-ascii\n"
                            "Content-Transfer-Encoding: 8bit\n",
       "K\xC3\xB6ln\n", "K\x94ln\n"},
      {"UTF-8 declared, Latin-1 sent",
       std::string(kMime) + "Content-Type: text/plain; charset=utf-8\n"
                            "Content-Transfer-Encoding: 8bit\n",
       "caf\xE9\n", "caf\x82\n"},
      {"an unknown charset", std::string(kMime) + "Content-Type: text/plain; charset=x-klingon\n",
       "K\xC3\xB6ln\n", "K\x94ln\n"},
      {"another declared charset",
       std::string(kMime) + "Content-Type: text/plain; charset=ISO-8859-2\n"
                            "Content-Transfer-Encoding: 8bit\n",
       "\xA3\xF3\x64\xBC\n",
       "L\xA2"
       "dz\n"},
      {"format=flowed keeps the lines, unstuffed",
       std::string(kMime) + "Content-Type: text/plain; charset=utf-8; format=flowed\n",
       "A flowed \nparagraph.\n From the start\n  two blanks\n> quoted \n-- \n",
       "A flowed \nparagraph.\nFrom the start\n two blanks\n> quoted \n-- \n"},
      {"multipart/alternative gives its plain part alone",
       std::string(kMime) + "Content-Type: multipart/alternative; boundary=\"b1\"\n",
       "preface\n--b1\nContent-Type: text/html; charset=utf-8\n\n<p>K&ouml;ln</p>\n"
       "--b1\n" +
           std::string(kQpUtf8) + "\nK=C3=B6ln\n--b1--\nepilogue\n",
       "K\x94ln\n"},
      {"multipart/mixed with an attachment",
       std::string(kMime) + "Content-Type: multipart/mixed; boundary=b2\n",
       "--b2\nContent-Type: text/plain; charset=utf-8\n\nsee the picture \xE2\x80\x93 "
       "K\xC3\xB6ln\n--b2\nContent-Type: image/png; name=\"cat.png\"\n"
       "Content-Transfer-Encoding: base64\nContent-Disposition: attachment\n\n"
       "AAECAwQFBgcICQ==\n--b2--\n",
       "see the picture - K\x94ln\n[attachment: cat.png, image/png, 10 bytes]\n"},
      {"mixed holding an alternative, a text file and a message",
       std::string(kMime) + "Content-Type: multipart/mixed; boundary=outer\n",
       "--outer\nContent-Type: multipart/alternative; boundary=inner\n\n"
       "--inner\nContent-Type: text/plain\n\nhello\n"
       "--inner\nContent-Type: text/html\n\n<b>hello</b>\n--inner--\n"
       "--outer\nContent-Type: text/plain; name=notes.txt\n"
       "Content-Disposition: attachment; filename*=UTF-8''N%C3%B6tes.txt\n\nabc\n"
       "--outer\nContent-Type: message/rfc822\n\nSubject: inner\n\nbody\n--outer--\n",
       "hello\n[attachment: N\x94tes.txt, text/plain, 3 bytes]\n"
       "[attachment: unnamed, message/rfc822, 20 bytes]\n"},
      {"an alternative without a plain part",
       std::string(kMime) + "Content-Type: multipart/alternative; boundary=b3\n",
       "--b3\nContent-Type: text/html\n\n<p>hi</p>\n--b3--\n",
       "[attachment: unnamed, text/html, 9 bytes]\n"},
      {"a single part that is no text", std::string(kMime) + "Content-Type: application/pdf\n",
       "%PDF-1.4\n", "[attachment: unnamed, application/pdf, 9 bytes]\n"},
      {"CR LF line ends",
       std::string("MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n") +
           "Content-Transfer-Encoding: quoted-printable\r\n",
       "one=\r\n line, K=C3=B6ln\r\ntwo\r\n", "one line, K\x94ln\ntwo\n"},
      // Broken MIME: the text as found, 8-bit bytes read as undeclared text.
      {"bad base64",
       std::string(kMime) +
           "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n",
       "This is not base64: Gr\xC3\xBC\xC3\x9F"
       "e!\n",
       "This is not base64: Gr\x81\xE1"
       "e!\n"},
      {"multipart without a boundary", std::string(kMime) + "Content-Type: multipart/mixed\n",
       "just text, K\xC3\xB6ln\n", "just text, K\x94ln\n"},
      {"a boundary that never comes",
       std::string(kMime) + "Content-Type: multipart/mixed; boundary=nowhere\n",
       "just text, caf\xE9\nsecond line\n", "just text, caf\x82\nsecond line\n"},
      {"a single text part sent as an attachment is still the text",
       std::string(kMime) + "Content-Type: text/plain; charset=utf-8\n"
                            "Content-Disposition: attachment; filename=notes.txt\n",
       "K\xC3\xB6ln\n", "K\x94ln\n"},
      {"a single part of another kind, named",
       std::string(kMime) +
           "Content-Type: application/zip\nContent-Transfer-Encoding: base64\n"
           "Content-Disposition: attachment; filename=\"=?UTF-8?Q?K=C3=B6ln.zip?=\"\n",
       "AAECAwQFBgcICQ==\n", "[attachment: K\x94ln.zip, application/zip, 10 bytes]\n"},
      // A NUL is a blank; the rest of its line and the line end stay.
      {"a NUL in plain text", "", "plain a\0b text\nnext line\n"s, "plain a b text\nnext line\n"},
      {"a NUL in quoted-printable", std::string(kMime) + kQpUtf8, "a=00b K=C3=B6ln\nnext\n",
       "a b K\x94ln\nnext\n"},
      {"a NUL in base64",
       std::string(kMime) +
           "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n",
       "YQBiIHRleHQKbmV4dAo=\n", "a b text\nnext\n"},
      {"an empty body", "", "", ""},
      {"a body without a final line end", "", "last", "last\n"},
  };
  for (const BodyCase& c : cases) {
    // The header is expected back as sent. That includes the encoded word in the
    // Content-Disposition file name, which shows up decoded only in the attachment line of the
    // body.
    const std::string head = "Newsgroups: misc\n" + c.header;
    std::string expected_head = head;
    // Converted lines end in LF alone, so the CRs of the CR LF case are taken out of the expected
    // header. Each pass searches again from the start and erases one CR, until none is left.
    for (std::size_t at; (at = expected_head.find('\r')) != std::string::npos;)
      expected_head.erase(at, 1);
    // The empty line follows the case's own line ends: CR LF once its header holds a CR, else LF.
    // The Newsgroups line ends in a bare LF even then, so the CR LF case also covers a header with
    // mixed line ends.
    const std::string got = charset::to_cp437(
        head + (c.header.find('\r') != std::string::npos ? "\r\n" : "\n") + c.body);
    // Comparing the whole article, not the body alone, also catches a lost header line or a second
    // empty line.
    EXPECT_EQ(got, expected_head + "\n" + c.expected) << c.name;
    // 0xE3 is 227, the line end of stored text. It is ã in windows-1252 and π in code page 437, so
    // a byte copied through, or a bare table lookup, would break a line in the middle of a word.
    // The check runs for each case, not just the two named after it.
    EXPECT_EQ(got.find('\xE3'), std::string::npos) << c.name;
  }
}

// Both strings hold complete lines with their line ends. The test sets them between a Newsgroups
// line and a short body, so a conversion that eats or adds a line end fails the comparison.
struct HeaderCase {
  const char* name;
  std::string in;        // header lines
  std::string expected;  // as converted
};

// From and Reply-To are cut down to the sender's name, taken from the display name or the comment,
// and keep the address only when there is no name. Folded lines come back as one line. An encoded
// line feed (=0A) comes back as a blank, so a decoded value cannot start a header line of its own.
TEST_F(Article, HeaderFieldsDecoded) {
  // Adjacent words of one charset have to be joined as bytes before the charset is decoded: ü is
  // C3 BC, and "Gr=C3" and "=BC=C3=9Fe" read one at a time would each hold a broken sequence.
  // Words of two charsets can be joined only as text. In a Q word an underscore stands for a
  // blank, so "_aus" brings its own, while "aus" in the word-by-word case depends on the blank
  // between the words.
  const HeaderCase cases[] = {
      {"Q word in From, display name",
       "From: =?UTF-8?Q?J=C3=BCrgen_M=C3=BCller?= <jm@example.org>\n",
       "From: J\x81rgen M\x81ller\n"},
      {"B word in From", "From: =?utf-8?b?SsO8cmdlbiBNw7xsbGVy?= <jm@example.org>\n",
       "From: J\x81rgen M\x81ller\n"},
      {"plain display name", "From: Joe User <joe@example.com>\n", "From: Joe User\n"},
      {"quoted display name", "From: \"User, Joe\" <joe@example.com>\n", "From: User, Joe\n"},
      {"address alone", "From: joe@example.com\n", "From: joe@example.com\n"},
      {"address in brackets", "From: <joe@example.com>\n", "From: joe@example.com\n"},
      {"name in a comment", "From: joe@example.com (Joe User)\n", "From: Joe User\n"},
      {"Reply-To gets its name too", "Reply-To: =?ISO-8859-1?Q?S=E3o_Paulo?= <sp@example.br>\n",
       "Reply-To: Sao Paulo\n"},
      {"adjacent words joined", "Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?= =?UTF-8?Q?_aus_K=C3=B6ln?=\n",
       "Subject: Gr\x81\xE1"
       "e aus K\x94ln\n"},
      {"a Q word split inside a character", "Subject: =?UTF-8?Q?Gr=C3?= =?UTF-8?Q?=BC=C3=9Fe?=\n",
       "Subject: Gr\x81\xE1"
       "e\n"},
      {"a B word split inside a character", "Subject: =?UTF-8?B?R3LD?= =?UTF-8?B?vMOfZQ==?=\n",
       "Subject: Gr\x81\xE1"
       "e\n"},
      {"folded and mixed with plain words",
       "Subject: Re: =?UTF-8?Q?K=C3=B6ln?=\n\tand =?ISO-8859-15?Q?=A4?= prices\n",
       "Subject: Re: K\x94ln and EUR prices\n"},
      {"raw 8-bit UTF-8",
       "Subject: Gr\xC3\xBC\xC3\x9F"
       "e \xCF\x80\n",
       "Subject: Gr\x81\xE1"
       "e pi\n"},
      {"raw 8-bit windows-1252", "From: J\xFCrgen <j@example.org>\n", "From: J\x81rgen\n"},
      {"other lines kept, unfolded, 8-bit converted",
       "References: <a@b>\n <c@d>\nOrganization: Universit\xE4t\nX-Face: =?not decoded?=\n",
       "References: <a@b> <c@d>\nOrganization: Universit\x84t\nX-Face: =?not decoded?=\n"},
      {"the name as written, and an empty field", "SUBJECT:=?UTF-8?Q?x?=\nFrom: \n",
       "SUBJECT:x\nFrom: \n"},
      {"lines that name no field", ": no name\nno colon at all\n", ": no name\nno colon at all\n"},
      {"an encoded control does not break the line", "Subject: =?UTF-8?Q?a=0Ab?=\n",
       "Subject: a b\n"},
      // Adjacent encoded words are one text whatever their padding; the
      // blanks between them go, text between them stays.
      {"padded B words in Subject",
       "Subject: =?UTF-8?B?R3LDvMOfZQ==?= =?UTF-8?B?IGF1cyBLw7Zsbg==?=\n",
       "Subject: Gr\x81\xE1"
       "e aus K\x94ln\n"},
      {"unpadded B words", "Subject: =?UTF-8?B?SsO8cmdlbg?= =?UTF-8?B?IE3DvGxsZXI?=\n",
       "Subject: J\x81rgen M\x81ller\n"},
      {"a character split after a padded word", "Subject: =?UTF-8?B?SsM=?= =?UTF-8?B?vHJnZW4=?=\n",
       "Subject: J\x81rgen\n"},
      {"a character split between a B and a Q word", "Subject: =?UTF-8?B?R3LD?= =?utf-8?q?=BC?=\n",
       "Subject: Gr\x81\n"},
      {"B and Q words mixed, folded",
       "Subject: =?UTF-8?B?SsO8cmdlbg==?=\n\t =?UTF-8?Q?_M=C3=BCller?= =?UTF-8?B?IQ==?=\n",
       "Subject: J\x81rgen M\x81ller!\n"},
      {"words touching", "Subject: =?UTF-8?Q?Gr=C3=BC?==?UTF-8?B?w59l?=\n",
       "Subject: Gr\x81\xE1"
       "e\n"},
      {"adjacent words of two charsets",
       "Subject: =?ISO-8859-1?Q?K=F6ln,?= =?UTF-8?Q?_Gr=C3=BC=C3=9Fe?=\n",
       "Subject: K\x94ln, Gr\x81\xE1"
       "e\n"},
      {"one charset in two spellings, one with a language",
       "Subject: =?UTF-8*de?Q?K=C3=B6ln?= =?utf-8?B?IGlzdCBzY2jDtm4=?=\n",
       "Subject: K\x94ln ist sch\x94n\n"},
      {"text between words stays",
       "Subject: =?UTF-8?B?SsO8cmdlbg==?= und =?UTF-8?B?TcO8bGxlcg==?=\n",
       "Subject: J\x81rgen und M\x81ller\n"},
      // Words encoded one by one, the blank between them: no word holds a
      // blank of its own, so the blanks between them are the text's.
      {"a name encoded word by word",
       "From: =?UTF-8?B?SsO8cmdlbg==?= =?UTF-8?B?TcO8bGxlcg==?= <jm@example.org>\n",
       "From: J\x81rgen M\x81ller\n"},
      {"a Subject encoded word by word",
       "Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?= =?UTF-8?Q?aus?=\n =?UTF-8?Q?K=C3=B6ln?=\n",
       "Subject: Gr\x81\xE1"
       "e aus K\x94ln\n"},
      {"words in a quoted name",
       "From: \"=?UTF-8?B?SsO8cmdlbg==?= =?UTF-8?B?TcO8bGxlcg==?=\" <jm@example.org>\n",
       "From: J\x81rgen M\x81ller\n"},
      {"words in a comment",
       "Reply-To: jm@example.org (=?UTF-8?B?SsO8cmdlbg==?= =?UTF-8?Q?_M=C3=BCller?=)\n",
       "Reply-To: J\x81rgen M\x81ller\n"},
      // The sender's name without the blanks that stood before it; a name
      // sent as one encoded word alone is decoded.
      {"two blanks before a name", "From:  cdi <cdi@example.org>\n", "From: cdi\n"},
      {"three blanks before a quoted name", "From:   \"Vincenzo Palazzo\" <vp@example.org>\n",
       "From: Vincenzo Palazzo\n"},
      {"blanks before an address alone", "Reply-To:    joe@example.com\n",
       "Reply-To: joe@example.com\n"},
      {"a tab stays as written", "From:\tJoe <joe@example.com>\n", "From:\tJoe\n"},
      {"blanks encoded around a name", "From: =?UTF-8?Q?__J=C3=BCrgen_?= <jm@example.org>\n",
       "From: J\x81rgen\n"},
      {"a name as one Q word alone", "From: =?UTF-8?Q?J=C3=BCrgen_M=C3=BCller?=\n",
       "From: J\x81rgen M\x81ller\n"},
      {"a name as one B word alone", "Reply-To: =?UTF-8?B?SsO8cmdlbg==?=\n",
       "Reply-To: J\x81rgen\n"},
      {"the Subject keeps its blanks", "Subject:  two blanks\n", "Subject:  two blanks\n"},
  };
  // The Newsgroups line and the body are the same on both sides, so a difference comes from the
  // field under test or from what it does to its neighbours.
  for (const HeaderCase& c : cases) {
    EXPECT_EQ(charset::to_cp437("Newsgroups: misc\n" + c.in + "\nbody\n"),
              "Newsgroups: misc\n" + c.expected + "\nbody\n")
        << c.name;
  }
}

// Returns `s` written `n` times in a row; zero or a negative `n` gives an empty string. The cases
// below use it to build bodies from thousands of equal lines or parts.
std::string repeated(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A multipart body whose structure would cost the MIME library more than
// its budget (here the least one, 16 MiB) is the text as it came, after one
// line that says so; one that costs less is taken apart, however large.
TEST_F(Article, MimeStructureTooLargeStoredAsReceived) {
  // Spelled out with its line end, since the test uses it both ways: it has to open the stored
  // body in the refused cases and be absent from the others.
  constexpr char kNote[] = "[MIME structure too large to decode: stored as received]\n";
  // 40,000 lines of 12 bytes, 480,000 bytes in all. Three cases place the same lines where they
  // count as a header: in a part, in an attached message and in a message of a digest.
  const std::string filler = repeated("X-Filler: y\n", 40000);
  // The boundary is fixed as b in the header the test writes, so each body has to separate its
  // parts with "--b" and close with "--b--".
  struct Case {
    const char* name;
    const char* type;  // after "multipart/"
    std::string body;
    const char* tail;  // how the converted body ends; null: stored as received
  };
  // Size alone does not decide: 20,000 parts of 32 bytes (640,000 bytes) are refused, while the
  // attachment passes with 80,000 lines of 76 characters, 6,080,000 * 3 / 4 = 4,560,000 bytes once
  // decoded. The INFO lines look like header fields but stand after the part's empty line, so they
  // must not be charged as such. The digest part names no type because a digest's parts are
  // messages by default; in a multipart/mixed the same part would be text.
  const Case cases[] = {
      {"20,000 parts", "mixed", repeated("--b\nContent-Type: text/plain\n\nx\n", 20000) + "--b--\n",
       nullptr},
      {"a part of 40,000 header lines", "mixed", "--b\n" + filler + "\nx\n--b--\n", nullptr},
      {"an attached message of 40,000 header lines", "mixed",
       "--b\nContent-Type: message/rfc822\n\n" + filler + "\nbody\n--b--\n", nullptr},
      {"a message of a digest with 40,000 header lines", "digest",
       "--b\n\n" + filler + "\nbody\n--b--\n", nullptr},
      {"1,000 parts", "mixed", repeated("--b\nContent-Type: text/plain\n\nx\n", 1000) + "--b--\n",
       "\n[attachment: unnamed, text/plain, 1 bytes]\n"},
      {"a text of 100,000 lines that look like header lines", "mixed",
       "--b\nContent-Type: text/plain\n\n" + repeated("INFO: y\n", 100000) + "--b--\n",
       "INFO: y\nINFO: y\n"},
      {"an attachment of 4.5 MB", "mixed",
       "--b\n\nsee below\n--b\nContent-Type: application/octet-stream; name=big.bin\n"
       "Content-Transfer-Encoding: base64\n\n" +
           repeated(std::string(76, 'A') + "\n", 80000) + "--b--\n",
       "see below\n[attachment: big.bin, application/octet-stream, 4560000 bytes]\n"},
  };
  for (const Case& c : cases) {
    // Ends with the empty line, so whatever follows head in the result is body, and the note can
    // be expected directly after it.
    const std::string head =
        std::string("Newsgroups: misc\nMIME-Version: 1.0\nContent-Type: multipart/") + c.type +
        "; boundary=b\n\n";
    // 8-bit text before the first part: read as undeclared text either way.
    const std::string got = charset::to_cp437(head + "caf\xC3\xA9\n" + c.body);
    if (!c.tail) {
      // The é sent as C3 A9 still becomes \x82, so a refused body is converted as text and only
      // its MIME structure is left alone. The rest of the body is 7-bit and has to come back byte
      // for byte, boundary lines included.
      EXPECT_EQ(got, head + kNote + "caf\x82\n" + c.body) << c.name;
    } else {
      // Proves that the body was taken apart. The tail check supports it: a body stored as
      // received would end in "--b--", which none of the tails does.
      EXPECT_EQ(got.find(kNote), std::string::npos) << c.name;
      // Only the end is compared, and a failure prints the last 200 bytes, because the INFO case
      // alone comes out at about 800,000 bytes.
      EXPECT_TRUE(got.ends_with(c.tail)) << c.name << ": " << got.substr(got.size() - 200);
    }
  }
}

// The first empty line divides header from body. Without one the text is all header, and the
// conversion must not add an empty line of its own.
TEST_F(Article, ArticleWithoutEmptyLineStaysAllHeader) {
  // The Subject is decoded although no empty line follows, so field decoding does not wait for the
  // end of the header.
  EXPECT_EQ(charset::to_cp437("Subject: =?UTF-8?Q?K=C3=B6ln?=\nNewsgroups: misc\n"),
            "Subject: K\x94ln\nNewsgroups: misc\n");
  // An empty line at the very start means an empty header: it stays, and what follows is body.
  EXPECT_EQ(charset::to_cp437("\nbody only\n"), "\nbody only\n");
  // Nothing in, nothing out: the line end that a body such as "last" gains is not added to an
  // empty article.
  EXPECT_EQ(charset::to_cp437(""), "");
}

// One sign is enough to make an article not plain: an 8-bit byte or a NUL anywhere, a MIME field
// in the header, or an encoded word in the header. Field names match in either case. The same
// field names and encoded words after the empty line are ordinary text and do not count.
TEST(IsPlain, SevenBitWithoutMimeOnly) {
  struct Case {
    const char* name;
    // A std::string, so that the two NUL cases reach is_plain whole; converted from a pointer,
    // "Subject: h\0i" would arrive as "Subject: h" and pass as plain.
    std::string article;
    bool plain;
  };
  // The case with the 8-bit byte at the very end is 17 bytes long. A scan that takes eight bytes
  // at a time has exactly that byte left after two steps, so skipping the remainder would show
  // here.
  const Case cases[] = {
      {"plain", "From: a@b\nSubject: hi\n\nbody\n", true},
      {"plain with CR LF", "From: a@b\r\nSubject: hi\r\n\r\nbody\r\n", true},
      {"header only", "From: a@b\nSubject: hi\n", true},
      {"MIME words in the body are text", "Subject: hi\n\n=?UTF-8?Q?x?=\nContent-Type: x\n", true},
      {"an 8-bit body", "Subject: hi\n\nK\xC3\xB6ln\n", false},
      {"an 8-bit byte in the last byte", "Subject: hi\n\nabc\xE9", false},
      {"an 8-bit header", "Subject: K\xF6ln\n\nbody\n", false},
      {"MIME-Version", "MIME-Version: 1.0\n\nbody\n", false},
      {"Content-Type in lower case", "content-type: text/plain\n\nbody\n", false},
      {"Content-Transfer-Encoding", "Content-Transfer-Encoding: 7bit\n\nbody\n", false},
      {"an encoded word", "Subject: =?UTF-8?Q?x?=\n\nbody\n", false},
      {"an encoded word on a folded line", "Subject: a\n =?UTF-8?Q?x?=\r\n\r\nbody\n", false},
      {"a NUL in the body", "Subject: hi\n\na\0b\n"s, false},
      {"a NUL in the header", "Subject: h\0i\n\nab\n"s, false},
  };
  for (const Case& c : cases) EXPECT_EQ(charset::is_plain(c.article), c.plain) << c.name;
}

// A plain article still goes through field handling: true from is_plain does not mean that
// to_cp437 returns its input, since From loses its address. The empty line inside the body and the
// indented last line check that body blanks and later empty lines are kept.
TEST_F(Article, PlainArticlesComeOutAsTheyWent) {
  const std::string article =
      "Path: a!b\nFrom: Joe <joe@example.com>\nNewsgroups: misc\nSubject: hi\n\nline 1\n\n"
      "  indented\n";
  // Stops the test here on failure, because the comparison below is about articles that count as
  // plain.
  ASSERT_TRUE(charset::is_plain(article));
  // From is reduced to the name; everything else is the same.
  EXPECT_EQ(charset::to_cp437(article),
            "Path: a!b\nFrom: Joe\nNewsgroups: misc\nSubject: hi\n\nline 1\n\n  indented\n");
}

}  // namespace
