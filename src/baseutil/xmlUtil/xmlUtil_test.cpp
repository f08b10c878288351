// Tests of the document model and the loader.
#include "baseutil/xmlUtil/xmlUtil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <sstream>
#include <vector>

#include "testing/testing.h"

namespace keel::baseutil::xmlUtil {
namespace {

// On a load error the failure is recorded and null is returned; the callers check for null
// themselves where a null would crash them.
Document mustLoad(std::string_view text) {
  auto doc = LoadFromString(text);
  EXPECT_TRUE(doc.has_value()) << doc.error().Message;
  return doc.has_value() ? *doc : nullptr;
}

// The first element child of the document node.
const Node* documentElement(const Document& doc) {
  for (const Node* c = doc->FirstChild; c != nullptr; c = c->NextSibling) {
    if (c->Type == ElementNode) return c;
  }
  // The test is marked failed, and the document node is returned so that callers still get a node
  // they can dereference.
  ADD_FAILURE() << "no document element";
  return doc.get();
}

std::vector<const Node*> children(const Node* n) {
  std::vector<const Node*> out;
  for (const Node* c = n->FirstChild; c != nullptr; c = c->NextSibling) out.push_back(c);
  return out;
}

// Checks the links of every node: parent, first/last child and the sibling
// chain agree with each other.
void expectLinksConsistent(const Node* n) {
  // Each child's parent and previous-sibling links are checked in chain order, recursing into its
  // subtree; after the loop prev is the last child, which LastChild must equal.
  const Node* prev = nullptr;
  for (const Node* c = n->FirstChild; c != nullptr; c = c->NextSibling) {
    EXPECT_EQ(c->Parent, n);
    EXPECT_EQ(c->PrevSibling, prev);
    expectLinksConsistent(c);
    prev = c;
  }
  EXPECT_EQ(n->LastChild, prev);
}

TEST(Load, EmptyTextGivesDocumentWithoutChildren) {
  Document doc = mustLoad("");
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->Type, DocumentNode);
  EXPECT_EQ(doc->FirstChild, nullptr);
  EXPECT_EQ(doc->Parent, nullptr);
  // White space with no tag after it is text.
  Document blanks = mustLoad("  \n\t");
  // No tag follows the blanks, so LoadFromString removes nothing and they become one text node.
  ASSERT_NE(blanks->FirstChild, nullptr);
  EXPECT_EQ(blanks->FirstChild->Type, TextNode);
  EXPECT_EQ(blanks->FirstChild->NodeName, "  \n\t");
  // The text is made before any declaration, so it takes level 0.
  EXPECT_EQ(blanks->FirstChild->level, 0);
}

TEST(Load, SingleElementGetsAnImpliedDeclaration) {
  Document doc = mustLoad("<a/>");
  auto kids = children(doc.get());
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_EQ(kids[0]->Type, DeclarationNode);
  EXPECT_EQ(kids[0]->level, 1);
  // The implied declaration holds version and encoding pseudo-attributes, each with an empty
  // namespace part.
  EXPECT_EQ(kids[0]->Attr, (std::vector<Attr>{{"", "version", "1.0"}, {"", "encoding", "UTF-8"}}));
  EXPECT_EQ(kids[1]->Type, ElementNode);
  EXPECT_EQ(kids[1]->NodeName, "a");
  EXPECT_EQ(kids[1]->level, 1);
  // The declaration and the element are both at level 1, one above the document's 0.
  EXPECT_EQ(doc->level, 0);
}

TEST(Load, DeclarationPseudoAttributes) {
  struct Case {
    std::string_view text;
    std::vector<Attr> attrs;
  };
  const Case cases[] = {
      {R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><a/>)",
       {{"", "version", "1.0"}, {"", "encoding", "UTF-8"}, {"", "standalone", "yes"}}},
      // Single quotes stay, as the declaration wrote them.
      {"<?xml version='1.0' encoding='utf-8'?><a/>", {{"", "version", "'1.0'"}, {"", "encoding", "'utf-8'"}}},
      {R"(<?xml version="1.0"?><a/>)", {{"", "version", "1.0"}}},
      // Pseudo-attributes separated by a line break or a tab.
      {"<?xml version=\"1.0\"\n\tencoding=\"UTF-8\"  standalone='no' ?><a/>",
       {{"", "version", "1.0"}, {"", "encoding", "UTF-8"}, {"", "standalone", "'no'"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Document doc = mustLoad(c.text);
    ASSERT_NE(doc, nullptr);
    const Node* decl = doc->FirstChild;
    ASSERT_NE(decl, nullptr);
    EXPECT_EQ(decl->Type, DeclarationNode);
    EXPECT_EQ(decl->Attr, c.attrs);
    // The declaration is followed directly by the element, at level 1 as for every top-level node
    // after a declaration.
    EXPECT_EQ(decl->NextSibling->NodeName, "a");
    EXPECT_EQ(decl->NextSibling->level, 1);
  }
}

TEST(Load, BlanksBeforeTagsAreRemovedOnlyByLoadFromString) {
  constexpr std::string_view text = "<root>\n  <a>x y</a>\n  <b> z\n</b>\n</root>\n";
  Document fromString = mustLoad(text);
  const Node* root = documentElement(fromString);
  // The line feed after the last tag stands before no "<", so it survives as the document's last
  // child.
  EXPECT_EQ(fromString->LastChild->NodeName, "\n");  // after the last tag: stays
  auto kids = children(root);
  ASSERT_EQ(kids.size(), 2u);
  // The blank inside "x y" is not directly before a "<" and stays.
  EXPECT_EQ(kids[0]->FirstChild->NodeName, "x y");
  EXPECT_EQ(kids[1]->FirstChild->NodeName, " z");  // blanks inside a text stay

  std::istringstream in{std::string(text)};
  auto fromReader = LoadFromReader(in);
  ASSERT_TRUE(fromReader.has_value()) << fromReader.error().Message;
  // The document element's children: text, a, text, b, text.
  const Node* root2 = (*fromReader)->FirstChild->NextSibling;
  ASSERT_EQ(root2->NodeName, "root");
  std::vector<NodeType> types;
  for (const Node* c : children(root2)) types.push_back(c->Type);
  EXPECT_EQ(types, (std::vector<NodeType>{TextNode, ElementNode, TextNode, ElementNode, TextNode}));
  // LoadFromReader keeps blanks before tags, so the line feed and two blanks become root's first
  // text child at level 2.
  EXPECT_EQ(root2->FirstChild->NodeName, "\n  ");
  EXPECT_EQ(root2->FirstChild->level, 2);
  // The line feed after the document element is a text node at the top.
  EXPECT_EQ((*fromReader)->LastChild->Type, TextNode);
  EXPECT_EQ((*fromReader)->LastChild->NodeName, "\n");
  expectLinksConsistent(fromReader->get());
}

TEST(Load, ChildrenInDocumentOrderAndLevels) {
  Document doc = mustLoad("<e><!--c--><a/>text<b><x>deep</x></b>tail</e>");
  const Node* e = doc->LastChild;
  auto kids = children(e);
  ASSERT_EQ(kids.size(), 5u);
  EXPECT_EQ(kids[0]->Type, CommentNode);
  EXPECT_EQ(kids[0]->NodeName, "c");
  EXPECT_EQ(kids[1]->NodeName, "a");
  EXPECT_EQ(kids[2]->Type, TextNode);
  EXPECT_EQ(kids[2]->NodeName, "text");
  EXPECT_EQ(kids[3]->NodeName, "b");
  // Text after a nested element closes belongs to the outer element.
  EXPECT_EQ(kids[4]->Type, TextNode);
  EXPECT_EQ(kids[4]->NodeName, "tail");
  // Levels go document 0, e 1, e's children 2, x 3 and the text inside x 4.
  EXPECT_EQ(e->level, 1);
  EXPECT_EQ(kids[0]->level, 2);
  EXPECT_EQ(kids[3]->FirstChild->level, 3);
  EXPECT_EQ(kids[3]->FirstChild->FirstChild->level, 4);
  expectLinksConsistent(doc.get());
}

TEST(Load, CommentBeforeTheDocumentElementPrecedesTheImpliedDeclaration) {
  Document doc = mustLoad("<!--first--><a/><!--last-->");
  auto kids = children(doc.get());
  ASSERT_EQ(kids.size(), 4u);
  EXPECT_EQ(kids[0]->Type, CommentNode);
  // A comment before the document element is made before the implied declaration, so it takes
  // level 0; the comment after the element takes level 1.
  EXPECT_EQ(kids[0]->level, 0);
  EXPECT_EQ(kids[1]->Type, DeclarationNode);
  EXPECT_EQ(kids[2]->NodeName, "a");
  EXPECT_EQ(kids[3]->Type, CommentNode);
  EXPECT_EQ(kids[3]->level, 1);
  // A document with only a comment still loads, with the comment as its first child.
  EXPECT_EQ(mustLoad("<!--only-->")->FirstChild->NodeName, "only");
}

TEST(Load, CharacterDataPiecesMakeOneTextNode) {
  Document doc = mustLoad("<a>x &amp; y &#x41;<![CDATA[<z>]]>&lt;</a>");
  const Node* a = doc->LastChild;
  ASSERT_EQ(a->FirstChild, a->LastChild);
  // Entity references, character references and the CDATA section are all joined into the single
  // text node.
  EXPECT_EQ(a->FirstChild->NodeName, "x & y A<z><");
}

TEST(Load, NamespacesAndAttributes) {
  Document doc = mustLoad(R"(<r xmlns="urn:d" xmlns:p="urn:p" a="1" p:b="2"><p:c/><d xmlns=""/></r>)");
  const Node* r = doc->LastChild;
  EXPECT_EQ(r->NodeName, "r");
  EXPECT_EQ(r->Namespace, "urn:d");
  // The default xmlns has an empty namespace part and local name "xmlns"; xmlns:p has namespace
  // part "xmlns" and local name "p"; p:b takes the resolved "urn:p".
  EXPECT_EQ(r->Attr,
            (std::vector<Attr>{{"", "xmlns", "urn:d"}, {"xmlns", "p", "urn:p"}, {"", "a", "1"}, {"urn:p", "b", "2"}}));
  // The name is split at the colon into namespace part "xmlns" and local name "p", which matches
  // the second attribute.
  EXPECT_EQ(r->SelectAttr("xmlns:p"), "urn:p");
  EXPECT_EQ(r->FirstChild->NodeName, "c");
  EXPECT_EQ(r->FirstChild->Namespace, "urn:p");
  EXPECT_EQ(r->LastChild->Namespace, "");
  // An empty default xmlns takes d out of the default namespace and is kept as an attribute with
  // an empty value.
  EXPECT_EQ(r->LastChild->Attr, (std::vector<Attr>{{"", "xmlns", ""}}));
}

TEST(Load, Errors) {
  struct Case {
    std::string_view text;
    // When exact is false, the expected text only has to appear somewhere in the message.
    std::string_view message;  // exact, or a part of the message after "contains:"
    bool exact;
  };
  const Case cases[] = {
      {"<?pi x?><a/>", "xml: document is invalid", true},
      {"<a><?pi x?></a>", "xml: document is invalid", true},
      {"<a/><?pi x?>", "xml: document is invalid", true},
      {"<a><?xml version=\"1.0\"?></a>", "xml: document is invalid", true},
      {"<a/><?xml version=\"1.0\"?>", "xml: document is invalid", true},
      {"<?xml version=\"1.0\"?><?xml version=\"1.0\"?><a/>", "xml: document is invalid", true},
      {"<a><b></a>", "mismatched tag", false},
      {"<a>", "line 1, column 4: no element found", false},
      {"<a></a><b/>", "junk after document element", false},
      {"<a>&nope;</a>", "undefined entity", false},
      {"<p:a/>", "unbound prefix", false},
      {"<a>\nx<b x='1' x='2'/></a>", "line 2, column 11: duplicate attribute", false},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>", "encoding \"ISO-8859-1\"", false},
      {std::string_view("\xff\xfe<\0a\0/\0>\0", 10), "encoding \"UTF-16\"", false},
      {std::string_view("\xfe\xff\0<\0a\0/\0>", 10), "encoding \"UTF-16\"", false},
      {"<a>\xff</a>", "not well-formed", false},
      // Entities declared by a document type declaration are never expanded.
      {"<!DOCTYPE a [<!ENTITY e \"boom\">]><a>&e;</a>", "undefined entity &e;", false},
      {"<!DOCTYPE a [<!ENTITY e \"boom\">]><a v=\"&e;\"/>", "undefined entity &e;", false},
      {"<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>&e;</a>", "undefined entity &e;", false},
      {"<!DOCTYPE a SYSTEM \"x.dtd\"><a>&e;</a>", "undefined entity &e;", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = LoadFromString(c.text);
    ASSERT_FALSE(doc.has_value());
    if (c.exact) {
      EXPECT_EQ(doc.error().Message, c.message);
    } else {
      // The full message is printed on a miss, which shows what was actually reported.
      EXPECT_NE(doc.error().Message.find(c.message), std::string::npos) << doc.error().Message;
    }
  }
}

TEST(Load, DoctypeIsIgnored) {
  Document doc =
      mustLoad("<!DOCTYPE a [<!ATTLIST a d CDATA \"dflt\"> <!ENTITY e \"x\">]>\n<a k=\"&amp;&#65;\">&gt;</a>");
  const Node* a = doc->LastChild;
  ASSERT_EQ(a->NodeName, "a");
  // The default for d from the ATTLIST is not applied, while the built-in and character references
  // in k are expanded.
  EXPECT_EQ(a->Attr, (std::vector<Attr>{{"", "k", "&A"}}));  // no defaulted attribute
  EXPECT_EQ(a->InnerText(), ">");
  expectLinksConsistent(doc.get());
}

TEST(Load, FromFileAndBytes) {
  testing::TempDir dir;
  testing::WriteFile(dir / "c.xml", "<root>\n  <v>1</v>\n</root>\n");
  auto doc = LoadFromFile((dir / "c.xml").string());
  ASSERT_TRUE(doc.has_value()) << doc.error().Message;
  EXPECT_EQ(documentElement(*doc)->FirstChild->NodeName, "v");

  auto missing = LoadFromFile((dir / "none.xml").string());
  ASSERT_FALSE(missing.has_value());
  // The message is "open", the path, then the system's error text.
  EXPECT_EQ(missing.error().Message, "open " + (dir / "none.xml").string() + ": No such file or directory");
  auto folder = LoadFromFile(dir.Path().string());
  ASSERT_FALSE(folder.has_value());
  EXPECT_NE(folder.error().Message.find("Is a directory"), std::string::npos);

  // The byte array converts to a span and is loaded as text.
  const std::uint8_t bytes[] = {'<', 'a', '>', 'b', '<', '/', 'a', '>'};
  auto fromBytes = LoadFromByte(bytes);
  ASSERT_TRUE(fromBytes.has_value());
  EXPECT_EQ((*fromBytes)->InnerText(), "b");

  // A UTF-8 byte order mark is allowed.
  EXPECT_EQ(mustLoad("\xef\xbb\xbf<?xml version=\"1.0\"?><a>c</a>")->InnerText(), "c");
}

// A FIFO or a device under the file's name is refused at once; the open
// does not wait for a writer. (Should it wait, the test opens the FIFO's
// writing end itself after a while, so that it fails instead of hanging.)
TEST(Load, FromFileRefusesWhatIsNoRegularFile) {
  testing::TempDir dir;
  const std::string fifo = (dir / "config.xml").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The load runs on another thread so the test can detect a hang instead of blocking forever.
  auto pending = std::async(std::launch::async, [&] { return LoadFromFile(fifo); });
  if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the load waits for a writer";
    // Opening the writing end lets a blocked open of the reading end return, so pending.get()
    // below can finish.
    const int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) close(w);
  }
  auto r = pending.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message, "open " + fifo + ": not a regular file");

  // /dev/null is a character device, so the check for a regular file refuses it as well.
  auto device = LoadFromFile("/dev/null");
  ASSERT_FALSE(device.has_value());
  EXPECT_EQ(device.error().Message, "open /dev/null: not a regular file");
}

TEST(Load, ReaderAcrossManyChunks) {
  // Larger than one read chunk, with text split across chunk ends.
  std::string text = "<r>";
  // 20000 elements, numbered 0 to 19999, so the last child's n is "19999".
  for (int i = 0; i < 20000; ++i) text += "<i n=\"" + std::to_string(i) + "\">abcdefgh</i>";
  text += "</r>";
  std::istringstream in(text);
  auto doc = LoadFromReader(in);
  ASSERT_TRUE(doc.has_value()) << doc.error().Message;
  const Node* r = (*doc)->LastChild;
  int count = 0;
  for (const Node* c = r->FirstChild; c != nullptr; c = c->NextSibling) {
    ASSERT_EQ(c->FirstChild->NodeName, "abcdefgh");
    ++count;
  }
  EXPECT_EQ(count, 20000);
  // SelectAttr with an unprefixed name matches only an attribute whose namespace part is empty.
  EXPECT_EQ(r->LastChild->SelectAttr("n"), "19999");
}

TEST(Load, BlanksRemovedAcrossLargeStrings) {
  // Nearly 3 MiB of text, so that runs of blanks (of every length from 0 to
  // 6), texts that end in blanks and tags all fall on the ends of the
  // pieces the loader hands to the tokenizer somewhere.
  std::string text = "<r>";
  const int n = 120000;
  for (int i = 0; i < n; ++i) {
    // The i % 4 trailing blanks in each text stand directly before "</i>" and are removed, leaving
    // "a b".
    text += "<i n=\"" + std::to_string(i) + "\">a b" + std::string(static_cast<std::size_t>(i % 4), ' ') + "</i>";
    // Runs of 0 to 6 blanks or line feeds between elements all stand before a "<" and are removed,
    // so root gets no text children.
    text += std::string(static_cast<std::size_t>(i % 7), i % 2 == 0 ? ' ' : '\n');
  }
  text += "</r> \t";
  // Checks that the text is above 2 MiB, so that it runs across many of the pieces the loader
  // hands to the tokenizer.
  ASSERT_GT(text.size(), 2u * 1024 * 1024);
  Document doc = mustLoad(text);
  ASSERT_NE(doc, nullptr);
  const Node* r = documentElement(doc);
  int count = 0;
  for (const Node* c = r->FirstChild; c != nullptr; c = c->NextSibling) {
    ASSERT_EQ(c->Type, ElementNode) << "child " << count;
    ASSERT_EQ(c->FirstChild, c->LastChild) << "child " << count;
    ASSERT_EQ(c->FirstChild->NodeName, "a b") << "child " << count;
    ++count;
  }
  EXPECT_EQ(count, n);
  EXPECT_EQ(r->LastChild->SelectAttr("n"), std::to_string(n - 1));
  // " \t" follows the last tag and stands before no "<", so it is kept as a top-level text node.
  EXPECT_EQ(doc->LastChild->NodeName, " \t");  // after the last tag: stays
  expectLinksConsistent(doc.get());
}

TEST(Node, InnerText) {
  Document doc = mustLoad("<?xml version=\"1.0\"?><a>one<!--no--><b>two<c>three</c></b>four</a>");
  const Node* decl = doc->FirstChild;
  const Node* a = doc->LastChild;
  EXPECT_EQ(a->InnerText(), "onetwothreefour");
  // The document's inner text gathers text from the whole tree; the declaration has no children
  // and adds nothing.
  EXPECT_EQ(doc->InnerText(), "onetwothreefour");
  // The declaration has no children, so its inner text is empty.
  EXPECT_EQ(decl->InnerText(), "");
  EXPECT_EQ(a->FirstChild->NextSibling->InnerText(), "no");  // a comment's own text
  // b's inner text takes its own text and its child c's text, in document order.
  EXPECT_EQ(a->FirstChild->NextSibling->NextSibling->InnerText(), "twothree");
}

TEST(Node, InnerTextOfADeepDocument) {
  constexpr int kDepth = 100000;
  std::string text;
  for (int i = 0; i < kDepth; ++i) text += "<a>";
  text += "x";
  for (int i = 0; i < kDepth; ++i) text += "</a>";
  Document doc = mustLoad(text);
  ASSERT_NE(doc, nullptr);
  // 100000 nested elements; InnerText walks the links without recursion, so the depth does not
  // exhaust the stack.
  EXPECT_EQ(doc->InnerText(), "x");
}

TEST(Node, SelectAttr) {
  Document doc = mustLoad(R"(<a xmlns:p="urn:p" x="1" p:y="2" x2=" sp "/>)");
  const Node* a = doc->LastChild;
  EXPECT_EQ(a->SelectAttr("x"), "1");
  EXPECT_EQ(a->SelectAttr("x2"), " sp ");
  EXPECT_EQ(a->SelectAttr("X"), std::nullopt);
  EXPECT_EQ(a->SelectAttr("y"), std::nullopt);        // has a namespace part
  // Split at the first colon this gives namespace part "urn" and local name "p:y", which no
  // attribute has.
  EXPECT_EQ(a->SelectAttr("urn:p:y"), std::nullopt);  // split at the first colon
  EXPECT_EQ(a->SelectAttr("nothere"), std::nullopt);

  // A leading colon is part of the local name; the namespace part is empty.
  Node n;
  n.Type = ElementNode;
  n.Attr = {{"", ":odd", "v"}, {"ns", "k", "w"}, {"", "ns:k", "never"}};
  // A colon in first place does not split the name, so ":odd" is a local name with an empty
  // namespace part.
  EXPECT_EQ(n.SelectAttr(":odd"), "v");
  EXPECT_EQ(n.SelectAttr("odd"), std::nullopt);
  // "ns:k" splits into namespace part "ns" and local name "k", so the second attribute matches
  // first and the third, whose local name is "ns:k", is never reached.
  EXPECT_EQ(n.SelectAttr("ns:k"), "w");
}

}  // namespace
}  // namespace keel::baseutil::xmlUtil
