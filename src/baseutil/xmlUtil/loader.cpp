// The loader: builds a node tree from the events of the expat tokenizer.
#include "baseutil/xmlUtil/xmlUtil.h"

#include <expat.h>
#include <fcntl.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "baseutil/stringUtil/ascii/ascii.h"
#include "baseutil/xmlUtil/internal/messages.h"
#include "baseutil/xmlUtil/internal/names.h"

namespace keel::baseutil::xmlUtil {

namespace {

using namespace internal::messages;

// Separates namespace name and local name in the names expat reports. The
// byte 0xFF never occurs in UTF-8 text, so no namespace name can hold it.
constexpr char kNsSep = '\xff';

constexpr std::size_t kReadChunk = 64 * 1024;
// The piece of text handed to the tokenizer at a time by LoadFromString.
constexpr std::size_t kFeedChunk = 1024 * 1024;

// Fills the %s / %d slots of a message in order (the few messages here need
// no more than that).
std::string fill(std::string_view format, std::initializer_list<std::string> args) {
  std::string out;
  auto it = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && (format[i + 1] == 's' || format[i + 1] == 'd') &&
        it != args.end()) {
      out += *it++;
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Splits an expat name "namespace<sep>local" (or just "local").
void splitExpatName(const XML_Char* name, std::string& space, std::string& local) {
  const std::string_view n(name);
  const auto sep = n.find(kNsSep);
  if (sep == std::string_view::npos) {
    local.assign(n);
  } else {
    space.assign(n.substr(0, sep));
    local.assign(n.substr(sep + 1));
  }
}

// The arena that owns every node of one document; the document node is the
// first one. Nodes are made in blocks that grow with the document (a small
// settings file takes one small block, a large document few large ones), and
// they never move, so the links between them stay valid. The document handle
// shares the arena: every node lives exactly as long as some handle to it.
//
// The large blocks are mapped on huge-page boundaries and marked for huge
// pages: a large document fills hundreds of megabytes, and taking that
// memory a 4 KiB page fault at a time costs more than building the tree.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    for (Block& b : blocks_) {
      for (std::size_t i = 0; i < b.used; ++i) b.nodes[i].~Node();
      if (b.mapped) {
        ::munmap(b.nodes, b.bytes);
      } else {
        ::operator delete(b.nodes);
      }
    }
  }

  Node* Make() {
    if (blocks_.empty() || blocks_.back().used == blocks_.back().size) grow();
    Block& b = blocks_.back();
    return new (&b.nodes[b.used++]) Node;
  }

 private:
  struct Block {
    Node* nodes;
    std::size_t size;  // nodes it holds
    std::size_t used;
    std::size_t bytes;
    bool mapped;
  };

  static constexpr std::size_t kFirstBlock = 32;
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;
  static constexpr std::size_t kLargestBytes = 4 * kHugePage;

  void grow() {
    const std::size_t last = blocks_.empty() ? 0 : blocks_.back().bytes;
    std::size_t bytes = last == 0 ? kFirstBlock * sizeof(Node) : std::min(last * 2, kLargestBytes);
    if (bytes >= kHugePage) bytes = (bytes + kHugePage - 1) & ~(kHugePage - 1);
    blocks_.reserve(blocks_.size() + 1);
    if (bytes >= kHugePage) {
      if (void* p = mapHuge(bytes)) {
        blocks_.push_back(Block{static_cast<Node*>(p), bytes / sizeof(Node), 0, bytes, true});
        return;
      }
    }
    void* p = ::operator new(bytes);
    blocks_.push_back(Block{static_cast<Node*>(p), bytes / sizeof(Node), 0, bytes, false});
  }

  // `bytes` (a multiple of the huge page) mapped at a huge-page boundary,
  // or null when the mapping fails (the caller falls back to the heap).
  static void* mapHuge(std::size_t bytes) {
    void* raw = ::mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
    if (aligned > start) ::munmap(raw, aligned - start);
    const std::uintptr_t end = start + bytes + kHugePage;
    if (end > aligned + bytes) ::munmap(reinterpret_cast<void*>(aligned + bytes), end - (aligned + bytes));
    ::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
  }

  std::vector<Block> blocks_;
};

class Builder {
 public:
  Builder() : arena_(std::make_shared<Arena>()) {
    document_ = arena_->Make();
    document_->Type = DocumentNode;
    parser_ = XML_ParserCreateNS("UTF-8", kNsSep);  // the UTF-8 argument overrides any declared encoding
    if (parser_ == nullptr) throw std::bad_alloc();
    XML_SetUserData(parser_, this);
    XML_SetXmlDeclHandler(parser_, &Builder::onXmlDecl);
    XML_SetElementHandler(parser_, &Builder::onStart, &Builder::onEnd);
    XML_SetCharacterDataHandler(parser_, &Builder::onText);
    XML_SetCommentHandler(parser_, &Builder::onComment);
    XML_SetProcessingInstructionHandler(parser_, &Builder::onPI);
    XML_SetDoctypeDeclHandler(parser_, &Builder::onStartDoctype, &Builder::onEndDoctype);
    XML_SetStartNamespaceDeclHandler(parser_, &Builder::onNamespaceDecl);
    // A default handler stops expat from expanding entities that a document
    // type declaration defines: references to them in content arrive here or
    // at the skipped-entity handler, and both refuse them.
    XML_SetDefaultHandler(parser_, &Builder::onDefault);
    XML_SetSkippedEntityHandler(parser_, &Builder::onSkippedEntity);
  }
  ~Builder() { XML_ParserFree(parser_); }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // Parses `doc` with every run of blanks, tabs, line feeds and carriage
  // returns that stands directly before a "<" removed. The kept bytes are
  // written straight into the tokenizer's buffer, a large piece at a time,
  // so the text is neither copied whole nor fed in small calls.
  Expected<Document> ParseWithoutBlanks(std::string_view doc) {
    if (hasUtf16Mark(doc)) return Fail(utf16Error());
    const char* const text = doc.data();
    const std::size_t size = doc.size();
    std::size_t at = 0;       // next byte to copy
    std::size_t keepEnd = 0;  // end of the bytes kept from the current piece
    std::size_t next = 0;     // where the piece after it starts
    bool inPiece = false;
    for (;;) {
      char* out = static_cast<char*>(XML_GetBuffer(parser_, static_cast<int>(kFeedChunk)));
      if (out == nullptr) return failure();
      std::size_t used = 0;
      while (used < kFeedChunk) {
        if (!inPiece) {
          if (at >= size) break;
          // A piece runs up to the next "<" (not counting one it starts
          // with); the blanks at its end go when that "<" exists.
          const void* lt = std::memchr(text + at + 1, '<', size - at - 1);
          next = lt == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(lt) - text);
          keepEnd = next;
          if (lt != nullptr) {
            while (keepEnd > at && isBlank(text[keepEnd - 1])) --keepEnd;
          }
          inPiece = true;
        }
        const std::size_t n = std::min(keepEnd - at, kFeedChunk - used);
        std::memcpy(out + used, text + at, n);
        used += n;
        at += n;
        if (at == keepEnd) {
          at = next;
          inPiece = false;
        }
      }
      const bool last = !inPiece && at >= size;
      if (XML_ParseBuffer(parser_, static_cast<int>(used), last) != XML_STATUS_OK) return failure();
      if (last) return finish();
    }
  }

  Expected<Document> ParseStream(std::istream& r) {
    bool first = true;
    for (;;) {
      void* buf = XML_GetBuffer(parser_, static_cast<int>(kReadChunk));
      if (buf == nullptr) return failure();
      r.read(static_cast<char*>(buf), static_cast<std::streamsize>(kReadChunk));
      const auto n = r.gcount();
      if (r.bad() || (r.fail() && !r.eof())) return Fail(std::string(kStreamReadError));
      const bool last = r.eof();
      if (first && hasUtf16Mark(std::string_view(static_cast<const char*>(buf), static_cast<std::size_t>(n)))) {
        return Fail(utf16Error());
      }
      first = false;
      if (XML_ParseBuffer(parser_, static_cast<int>(n), last) != XML_STATUS_OK) return failure();
      if (last) return finish();
    }
  }

 private:
  static Builder& self(void* user) { return *static_cast<Builder*>(user); }

  // expat honours a UTF-16 byte order mark even when told the input is
  // UTF-8; only UTF-8 documents are read.
  static bool hasUtf16Mark(std::string_view head) {
    return head.size() >= 2 && ((head[0] == '\xff' && head[1] == '\xfe') || (head[0] == '\xfe' && head[1] == '\xff'));
  }
  static std::string utf16Error() { return fill(kSyntaxError, {"1", "1", fill(kUnsupportedEncoding, {"UTF-16"})}); }

  Expected<Document> finish() { return Document(arena_, document_); }

  Expected<Document> failure() {
    if (error_) return Fail(*error_);
    const XML_Error code = XML_GetErrorCode(parser_);
    // An input without any element (empty, or only comments and a document
    // type declaration) is a document without an element, not an error.
    if (code == XML_ERROR_NO_ELEMENTS && !sawElement_) return finish();
    // A second XML declaration, or one after the first element.
    if (code == XML_ERROR_MISPLACED_XML_PI || (code == XML_ERROR_JUNK_AFTER_DOC_ELEMENT && atXmlDeclaration())) {
      return Fail(std::string(kDocumentInvalid));
    }
    return Fail(syntaxError(XML_ErrorString(code)));
  }

  std::string syntaxError(std::string_view what) const {
    return fill(kSyntaxError, {std::to_string(XML_GetCurrentLineNumber(parser_)),
                               std::to_string(XML_GetCurrentColumnNumber(parser_) + 1), std::string(what)});
  }

  // Stops the parse with our own error (the first one wins).
  void stop(std::string message) {
    if (!error_) error_ = std::move(message);
    XML_StopParser(parser_, XML_FALSE);
  }

  // The raw bytes of the event being reported, when expat still has them.
  std::string_view currentRaw() const {
    int offset = 0, size = 0;
    const char* ctx = XML_GetInputContext(parser_, &offset, &size);
    const int count = XML_GetCurrentByteCount(parser_);
    if (ctx == nullptr || offset < 0 || count <= 0 || offset + count > size) return {};
    return {ctx + offset, static_cast<std::size_t>(count)};
  }

  bool atXmlDeclaration() const {
    int offset = 0, size = 0;
    const char* ctx = XML_GetInputContext(parser_, &offset, &size);
    if (ctx == nullptr || offset < 0 || offset > size) return false;
    const std::string_view rest(ctx + offset, static_cast<std::size_t>(size - offset));
    return rest.size() > 5 && rest.substr(0, 5) == "<?xml" && (isBlank(rest[5]) || rest[5] == '?');
  }

  Node* newNode(NodeType type) {
    Node* n = arena_->Make();
    n->Type = type;
    n->level = depth_;
    return n;
  }

  // Appends `n` as the last child of the innermost open element, or of the
  // document node when none is open (and always before the declaration).
  void attach(Node* n) {
    Node* parent = (!declared_ || open_.empty()) ? document_ : open_.back();
    n->Parent = parent;
    n->PrevSibling = parent->LastChild;
    if (parent->LastChild != nullptr) {
      const_cast<Node*>(parent->LastChild)->NextSibling = n;  // the arena owns every node
    } else {
      parent->FirstChild = n;
    }
    parent->LastChild = n;
  }

  void addDeclaration(std::vector<Attr> attrs) {
    ++depth_;
    Node* n = newNode(DeclarationNode);
    n->Attr = std::move(attrs);
    attach(n);
    declared_ = true;
    text_ = nullptr;
  }

  // Pseudo-attributes from the content of the declaration: pieces split at
  // white space; "name=value" with the double quotes around the value
  // removed (single quotes stay). Pieces without "=" after their first
  // character are ignored.
  static std::vector<Attr> declarationAttrs(std::string_view content) {
    std::vector<Attr> out;
    std::size_t i = 0;
    while (i < content.size()) {
      while (i < content.size() && isBlank(content[i])) ++i;
      std::size_t end = i;
      while (end < content.size() && !isBlank(content[end])) ++end;
      const std::string_view piece = content.substr(i, end - i);
      i = end;
      const auto eq = piece.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      std::string_view value = piece.substr(eq + 1);
      while (!value.empty() && value.front() == '"') value.remove_prefix(1);
      while (!value.empty() && value.back() == '"') value.remove_suffix(1);
      const internal::QName q = internal::SplitQName(piece.substr(0, eq));
      out.push_back(Attr{std::string(q.Space), std::string(q.Local), std::string(value)});
    }
    return out;
  }

  static void onXmlDecl(void* user, const XML_Char* version, const XML_Char* encoding, int standalone) {
    Builder& b = self(user);
    if (b.error_) return;
    if (b.declared_) return b.stop(std::string(kDocumentInvalid));
    if (encoding != nullptr && !stringUtil::ascii::EqualFold(encoding, "UTF-8")) {
      return b.stop(b.syntaxError(fill(kUnsupportedEncoding, {encoding})));
    }
    std::vector<Attr> attrs;
    const std::string_view raw = b.currentRaw();
    if (raw.size() >= 7 && raw.substr(0, 5) == "<?xml" && raw.substr(raw.size() - 2) == "?>") {
      attrs = declarationAttrs(raw.substr(5, raw.size() - 7));
    } else {
      // Without the raw text, rebuild it from what expat parsed.
      if (version != nullptr) attrs.push_back(Attr{"", "version", version});
      if (encoding != nullptr) attrs.push_back(Attr{"", "encoding", encoding});
      if (standalone != -1) attrs.push_back(Attr{"", "standalone", standalone == 1 ? "yes" : "no"});
    }
    b.addDeclaration(std::move(attrs));
  }

  static void onStart(void* user, const XML_Char* name, const XML_Char** atts) {
    Builder& b = self(user);
    if (b.error_) return;
    if (b.sawDoctype_ && !b.checkRawTagEntities()) return;
    if (!b.declared_) b.addDeclaration({Attr{"", "version", "1.0"}, Attr{"", "encoding", "UTF-8"}});
    b.sawElement_ = true;
    Node* n = b.newNode(ElementNode);
    splitExpatName(name, n->Namespace, n->NodeName);
    // Only the attributes written in the tag: defaults that a document type
    // declaration would add are ignored with it.
    int specified = 0;
    while (specified < XML_GetSpecifiedAttributeCount(b.parser_) && atts[specified] != nullptr) specified += 2;
    if (specified > 0 || !b.nsDecls_.empty()) {
      n->Attr.reserve(b.nsDecls_.size() + static_cast<std::size_t>(specified / 2));
      // The tag's namespace declarations first (expat consumes them while
      // resolving names), as xmlns:p / xmlns attributes.
      for (Attr& d : b.nsDecls_) n->Attr.push_back(std::move(d));
      b.nsDecls_.clear();
      for (int i = 0; i < specified; i += 2) {
        Attr& a = n->Attr.emplace_back();
        splitExpatName(atts[i], a.Space, a.Local);
        a.Value.assign(atts[i + 1]);
      }
    }
    b.attach(n);
    b.open_.push_back(n);
    ++b.depth_;
    b.text_ = nullptr;
  }

  static void onNamespaceDecl(void* user, const XML_Char* prefix, const XML_Char* uri) {
    Builder& b = self(user);
    if (prefix != nullptr) {
      b.nsDecls_.push_back(Attr{"xmlns", prefix, uri != nullptr ? uri : ""});
    } else {
      b.nsDecls_.push_back(Attr{"", "xmlns", uri != nullptr ? uri : ""});
    }
  }

  static void onEnd(void* user, const XML_Char*) {
    Builder& b = self(user);
    if (b.error_) return;
    --b.depth_;
    if (!b.open_.empty()) b.open_.pop_back();
    b.text_ = nullptr;
  }

  // expat reports character data in pieces (around entity references, at
  // buffer ends, CDATA sections): consecutive pieces make one text node.
  static void onText(void* user, const XML_Char* s, int len) {
    Builder& b = self(user);
    if (b.error_ || len <= 0) return;
    if (b.text_ == nullptr) {
      b.text_ = b.newNode(TextNode);
      b.attach(b.text_);
    }
    b.text_->NodeName.append(s, static_cast<std::size_t>(len));
  }

  static void onComment(void* user, const XML_Char* data) {
    Builder& b = self(user);
    if (b.error_) return;
    Node* n = b.newNode(CommentNode);
    n->NodeName = data;
    b.attach(n);
    b.text_ = nullptr;
  }

  static void onPI(void* user, const XML_Char*, const XML_Char*) {
    // The XML declaration arrives at onXmlDecl; every other processing
    // instruction makes the document invalid.
    self(user).stop(std::string(kDocumentInvalid));
  }

  static void onStartDoctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    Builder& b = self(user);
    b.inDoctype_ = true;
    b.sawDoctype_ = true;
  }
  static void onEndDoctype(void* user) { self(user).inDoctype_ = false; }

  static void onDefault(void* user, const XML_Char* s, int len) {
    Builder& b = self(user);
    if (b.error_ || len <= 0) return;
    const std::string_view data(s, static_cast<std::size_t>(len));
    if (!b.open_.empty()) {
      // A reference to an entity that the document type declared (internal
      // or external): never expanded.
      if (data.front() == '&') {
        std::string_view name = data.substr(1);
        if (!name.empty() && name.back() == ';') name.remove_suffix(1);
        b.stop(b.syntaxError(fill(kUndefinedEntity, {std::string(name)})));
      }
      return;
    }
    // White space around the document element is character data like any
    // other (the document type declaration is ignored as a whole).
    if (b.inDoctype_) return;
    for (char c : data) {
      if (!isBlank(c)) return;
    }
    onText(user, s, len);
  }

  static void onSkippedEntity(void* user, const XML_Char* name, int isParameterEntity) {
    if (isParameterEntity) return;  // inside the ignored document type declaration
    Builder& b = self(user);
    b.stop(b.syntaxError(fill(kUndefinedEntity, {name})));
  }

  // expat expands entities declared by a document type declaration inside
  // attribute values; with such a declaration present, refuse any reference
  // other than the five predefined entities and character references.
  bool checkRawTagEntities() {
    const std::string_view raw = currentRaw();
    for (std::size_t i = raw.find('&'); i != std::string_view::npos; i = raw.find('&', i + 1)) {
      const auto semi = raw.find(';', i);
      const std::string_view name = raw.substr(i + 1, semi == std::string_view::npos ? 0 : semi - i - 1);
      if (!name.empty() && name.front() == '#') continue;
      if (name == "lt" || name == "gt" || name == "amp" || name == "apos" || name == "quot") continue;
      stop(syntaxError(fill(kUndefinedEntity, {std::string(name)})));
      return false;
    }
    return true;
  }

  XML_Parser parser_ = nullptr;
  std::shared_ptr<Arena> arena_;
  Node* document_ = nullptr;
  std::vector<Node*> open_;  // the open elements, innermost last
  int depth_ = 0;
  bool declared_ = false;
  bool sawElement_ = false;
  bool sawDoctype_ = false;
  bool inDoctype_ = false;
  Node* text_ = nullptr;       // the text node that takes further character data
  std::vector<Attr> nsDecls_;  // namespace declarations of the next start tag
  std::optional<std::string> error_;
};

}  // namespace

Expected<Document> LoadFromFile(const std::string& filePath) {
  // Opened without waiting: a FIFO under the file's name would otherwise
  // block the open until some writer came, for ever at start-up. Only a
  // regular file is read.
  const int fd = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(fill(kOpenError, {filePath, std::strerror(errno)}));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(fill(kReadError, {filePath, std::strerror(err)}));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return Fail(fill(kReadError, {filePath, std::strerror(EISDIR)}));
    return Fail(fill(kOpenError, {filePath, std::string(kNotRegularFile)}));
  }
  std::FILE* f = ::fdopen(fd, "rb");
  if (f == nullptr) {
    const int err = errno;
    ::close(fd);
    return Fail(fill(kOpenError, {filePath, std::strerror(err)}));
  }
  // Read straight into the text, sized from the file's length (a file that
  // grows meanwhile is still read to its end).
  std::string content;
  if (st.st_size > 0) content.reserve(static_cast<std::size_t>(st.st_size) + 1);
  for (;;) {
    const std::size_t old = content.size();
    const std::size_t room = content.capacity() > old ? content.capacity() - old : kReadChunk;
    content.resize(old + room);
    const std::size_t n = std::fread(content.data() + old, 1, room, f);
    content.resize(old + n);
    if (n < room) break;
  }
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (failed) return Fail(fill(kReadError, {filePath, std::strerror(err)}));
  return LoadFromByte({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
}

Expected<Document> LoadFromByte(std::span<const std::uint8_t> data) {
  return LoadFromString(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

Expected<Document> LoadFromString(std::string_view doc) {
  Builder b;
  return b.ParseWithoutBlanks(doc);
}

Expected<Document> LoadFromReader(std::istream& r) {
  Builder b;
  return b.ParseStream(r);
}

}  // namespace keel::baseutil::xmlUtil
