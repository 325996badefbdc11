// The streaming read of the connections answer against the tree read it replaces: on every odd body
// both give the same records or the same error text.
#include <gtest/gtest.h>

#include "internal/mihomo/api/api_request.h"
#include "internal/mihomo/api/connections_client.h"

namespace nimbrel::mihomo {
namespace {

base::Result<ConnectionsSnapshot> TreeDecode(std::string_view body) {
  auto tree = DecodeAPIBody(body);
  if (!tree) return tree.error();
  return ConnectionsFromTree(*tree);
}

std::string Describe(const base::Result<ConnectionsSnapshot>& r) {
  if (!r) return "error: " + r.error().Message();
  return base::Marshal(ToJson(*r));
}

TEST(DecodeConnectionsBody, AgreesWithTheTreeReading) {
  const char* bodies[] = {
      // Well-formed, in the core's shape.
      R"({"downloadTotal":22,"uploadTotal":11,"connections":[{"id":"c1","metadata":{"network":"tcp","type":"Tun","sourceIP":"192.168.50.10","destinationIP":"203.0.113.9","sourcePort":"51234","destinationPort":"443","inboundName":"DEFAULT-TUN","inboundUser":"","host":"example.net","uid":501,"dscp":0,"sourceGeoIP":null,"destinationGeoIP":["US"]},"upload":10,"download":20,"start":"2026-01-01T00:00:00Z","chains":["A","device/tv/default"],"rule":"MATCH","rulePayload":"","providerChains":["x"]}]})",
      R"({"connections":[]})",
      R"({})",
      R"({"connections":null,"uploadTotal":null})",
      " \n{\"uploadTotal\":1} trailing text after the first value",
      // Not an object, or nothing.
      "", "  \n", "\xc2\xa0\xe2\x80\x83 \xc2\x85", "\xc2\xa0{}", "null", "[]", "[1,2]", "42", R"("text")", "true",
      // Syntax faults, also deep inside records and after a kind fault that would fail first.
      "{", R"({"connections":[{"id":"a"},)", R"({"uploadTotal":"x","connections":[{]})", "[1,}", R"({"a":tru})",
      R"({"connections":[{"metadata":{"k":"\ud800"}}]})",
      // Totals of every kind.
      R"({"uploadTotal":1.0,"downloadTotal":-3})", R"({"uploadTotal":1.5})", R"({"uploadTotal":1e300})",
      R"({"uploadTotal":-9.223372036854775808e18})", R"({"uploadTotal":9.223372036854775808e18})",
      R"({"uploadTotal":18446744073709551615})", R"({"uploadTotal":true})", R"({"downloadTotal":"7"})",
      R"({"downloadTotal":{}})", R"({"uploadTotal":[1]})", R"({"downloadTotal":"x","uploadTotal":"y"})",
      R"({"connections":{},"uploadTotal":"late"})",
      // The list and its elements.
      R"({"connections":"no"})", R"({"connections":{"id":"a"}})", R"({"connections":[1]})",
      R"({"connections":[null]})", R"({"connections":[{"id":"a"},[],{"id":5}]})",
      R"({"connections":[{"id":5},"x"]})",
      // Each field of a record, with a wrong kind, null, and repeated.
      R"({"connections":[{"id":7}]})", R"({"connections":[{"id":null,"start":null,"rule":null}]})",
      R"({"connections":[{"upload":"1"}]})", R"({"connections":[{"download":2.5}]})",
      R"({"connections":[{"upload":{"a":1}}]})", R"({"connections":[{"start":[]}]})",
      R"({"connections":[{"chains":"A"}]})", R"({"connections":[{"chains":{}}]})",
      R"({"connections":[{"chains":["A",null,"B"]}]})", R"({"connections":[{"chains":["A",3,{}]}]})",
      R"({"connections":[{"chains":["A",[1],2]}]})", R"({"connections":[{"chains":null}]})",
      R"({"connections":[{"rule":false}]})", R"({"connections":[{"rulePayload":1}]})",
      R"({"connections":[{"metadata":"m"}]})", R"({"connections":[{"metadata":[]}]})",
      R"({"connections":[{"metadata":null}]})", R"({"connections":[{"metadata":{}}]})",
      // Several faults in one record: the first field in reading order wins, not the first in the text.
      R"({"connections":[{"metadata":1,"rule":2,"chains":3,"start":4,"download":"5","upload":"6","id":7}]})",
      // Repeated keys: the last value counts, also when an earlier one was of the wrong kind.
      R"({"connections":[{"id":5,"id":"b","upload":"x","upload":3}]})",
      R"({"connections":[{"id":"b","id":5}]})",
      R"({"connections":[{"id":5}],"connections":[{"id":"fine"}]})",
      R"({"connections":[{"id":"lost"}],"connections":null})",
      R"({"uploadTotal":"x","uploadTotal":4})",
      R"({"connections":[{"chains":[1],"chains":["ok"]}]})",
      R"({"connections":[{"metadata":{"a":1},"metadata":{"b":2}}]})",
      R"({"connections":[{"metadata":{"a":1},"metadata":7}]})",
      // Metadata passed through: nesting, numbers, escapes, repeated keys inside it.
      R"({"connections":[{"metadata":{"n":{"deep":[1,-2,3.25,1e2,-0,-0.0,18446744073709551615,true,false,null,{}],"e":[]},"s":"<a&b>\u2028\"\\\/\u0001"}}]})",
      R"({"connections":[{"metadata":{"host":"a","x":{"host":"inner"},"host":"b","sourceIP":"1"}}]})",
      R"({"connections":[{"metadata":{"host":"x&y","sourceIP":" 10.0.0.1 ","type":5,"inboundUser":["device:a"]}}]})",
      R"({"connections":[{"metadata":{"k":{"a":1,"a":{"b":1,"b":2}}}}]})",
      // Unicode and unknown members of every kind.
      R"({"connections":[{"id":"\u4e2d\u6587","chains":["\ud83d\ude00 HK"],"extra":{"id":"no","chains":5},"more":[[{"metadata":1}]]}]})",
  };
  for (const char* body : bodies) {
    auto tree = TreeDecode(body);
    auto stream = DecodeConnectionsBody(body);
    EXPECT_EQ(Describe(stream), Describe(tree)) << body;
    // The same body in blocks of one to seven bytes, with empty blocks between them.
    BodyBlocks blocks;
    std::string_view rest = body;
    for (size_t n = 1; !rest.empty(); n = n % 7 + 1) {
      size_t k = std::min(rest.size(), n);
      blocks.blocks.emplace_back(rest.substr(0, k));
      blocks.blocks.emplace_back();
      rest.remove_prefix(k);
    }
    EXPECT_EQ(Describe(DecodeConnectionsBody(std::move(blocks))), Describe(tree)) << body;
    if (tree && stream) {
      EXPECT_TRUE(*stream == *tree) << body;
    }
  }
}

// The noted members come from the text's places; the rest, and anything the places cannot tell,
// from the text itself.
TEST(DecodeConnectionsBody, MetadataReadsLikeTheTree) {
  const char* body =
      R"({"connections":[)"
      R"({"metadata":{"sourceIP":"192.168.50.10","type":"Tun","inboundName":"DEFAULT-TUN","host":"a.example","port":"443"}},)"
      R"({"metadata":{"host":"x&y","inboundUser":"device:tv","type":5}},)"
      R"({"metadata":{"host":"first","host":"last"}},)"
      R"({}]})";
  auto snap = DecodeConnectionsBody(body);
  ASSERT_TRUE(snap) << snap.error().Message();
  auto tree = TreeDecode(body);
  ASSERT_TRUE(tree);
  for (size_t i = 0; i < snap->Connections.size(); ++i) {
    const ConnectionMetadata& m = snap->Connections[i].Metadata;
    base::Json t = m.Tree();
    for (std::string_view key : {"sourceIP", "type", "inboundName", "inboundUser", "host", "port", "none"}) {
      auto it = t.is_object() ? t.find(key) : t.end();
      std::string want = t.is_object() && it != t.end() && it->is_string() ? it->get<std::string>() : "";
      EXPECT_EQ(m.String(key), want) << i << " " << key;
      // A metadata object made from a tree reads the same.
      EXPECT_EQ(ConnectionMetadata(t).String(key), want) << i << " " << key;
    }
    EXPECT_EQ(m, tree->Connections[i].Metadata) << i;
  }
  EXPECT_EQ(snap->Connections[2].Metadata.text(), R"({"host":"last"})");
  EXPECT_FALSE(snap->Connections[3].Metadata.present());
  EXPECT_TRUE(ConnectionMetadata(base::Json::object()).empty());
  EXPECT_FALSE(ConnectionMetadata(base::Json::array()).present());
}

}  // namespace
}  // namespace nimbrel::mihomo
