// The saved-session store against a real Secret Service (gnome-keyring in a private D-Bus
// session; see with-keyring). The "no Secret Service" case runs in a child process, because
// libsecret keeps its connection for the life of the process.
#include "session/store.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/support.hpp"

// These tests drive Save, Load and Clear against the live keyring and check the result from
// outside as well, by reading the raw secret or searching the service by attributes. The fixture
// clears the store before each of its tests, so they share the one real item but start from
// nothing. The last two tests are a pair: the parent starts this same binary again with a dead bus
// address and DOVREL_SESSION_CHILD set, and the child runs just the Child test. That variable
// makes the other tests skip themselves.
extern char** environ;

using namespace dovrel;
using session::Session;

namespace {

Session sample() {
  // The non-ASCII letter in the token checks that UTF-8 text survives the trip through the store.
  return Session{"tok-ç-123", "ACME", 42, "https://gw.example.com/chat-gateway",
                 "https://crm.example.com"};
}

// Reads past Load's parsing, so a test can see text that Load reports as absent. A failed read is
// recorded as a test failure and then also gives nullopt.
std::optional<std::string> rawSecret() {
  auto r = session::platformBackend().read();
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  return r ? *r : std::nullopt;
}

// The Secret Service items that carry the store's attributes.
struct Item {
  std::string label, path;
  std::map<std::string, std::string> attributes;
};

// Finds items by the store's two attributes and copies what it needs into plain strings, so the
// result outlives the libsecret objects. defaultCollection is written only when the service has a
// default collection; otherwise it keeps the caller's value.
std::vector<Item> storedItems(std::string* defaultCollection) {
  GError* err = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  EXPECT_EQ(err, nullptr);
  if (!svc) return {};
  SecretCollection* def = secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT,
                                                           SECRET_COLLECTION_NONE, nullptr, &err);
  EXPECT_EQ(err, nullptr);
  // The alias may point at nothing, which gives null without an error. The path belongs to the
  // proxy, so it is copied before the unref.
  if (def) {
    *defaultCollection = g_dbus_proxy_get_object_path(G_DBUS_PROXY(def));
    g_object_unref(def);
  }
  // The table has no free functions: keys and values are borrowed constants, and the unref below
  // releases the table alone.
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(session::kService));
  g_hash_table_insert(attrs, const_cast<char*>("user"), const_cast<char*>(session::kUser));
  // SECRET_SEARCH_ALL matters: without it the search stops at the first match, and a duplicate
  // item would go unseen.
  GList* found = secret_service_search_sync(svc, nullptr, attrs, SECRET_SEARCH_ALL, nullptr, &err);
  EXPECT_EQ(err, nullptr);
  g_hash_table_unref(attrs);
  std::vector<Item> items;
  for (GList* l = found; l; l = l->next) {
    auto* item = SECRET_ITEM(l->data);
    Item it;
    gchar* label = secret_item_get_label(item);
    it.label = label ? label : "";
    g_free(label);
    it.path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
    // Label and attribute table are handed to the caller, so both are released here once copied.
    GHashTable* a = secret_item_get_attributes(item);
    GHashTableIter iter;
    gpointer k, v;
    g_hash_table_iter_init(&iter, a);
    while (g_hash_table_iter_next(&iter, &k, &v)) {
      it.attributes[static_cast<const char*>(k)] = static_cast<const char*>(v);
    }
    g_hash_table_unref(a);
    items.push_back(std::move(it));
  }
  g_list_free_full(found, g_object_unref);
  g_object_unref(svc);
  return items;
}

class SessionStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // This check comes before Clear, which cannot succeed on the child's dead bus. A fatal failure
    // in SetUp keeps the test body from running.
    if (std::getenv("DOVREL_SESSION_CHILD")) GTEST_SKIP() << "the child runs only its own test";
    auto cleared = session::Clear();
    ASSERT_TRUE(cleared) << cleared.error().text() << " (run this test through with-keyring)";
  }
};

}  // namespace

TEST_F(SessionStore, NothingSavedAndClearingNothing) {
  // The result has two layers: the outer says whether the store answered, the inner whether a
  // session was there.
  auto loaded = session::Load();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  EXPECT_TRUE(session::Clear());
  EXPECT_TRUE(session::Clear());
}

TEST_F(SessionStore, SaveLoadClear) {
  ASSERT_TRUE(session::Save(sample()));
  auto loaded = session::Load();
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(*loaded);
  EXPECT_EQ(**loaded, sample());

  // A second save replaces the first: one item, the new content.
  Session other = sample();
  other.Origin.clear();
  other.Token = "tok-2";
  ASSERT_TRUE(session::Save(other));
  // The whole text is compared, so key order counts too, and an empty Origin must leave its key
  // out. Loading then gives the missing key back as an empty string.
  EXPECT_EQ(rawSecret(), R"({"token":"tok-2","uniq_code":"ACME","agent_id":42,)"
                         R"("base_url":"https://gw.example.com/chat-gateway"})");
  loaded = session::Load();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, other);
  EXPECT_EQ((*loaded)->Origin, "");

  ASSERT_TRUE(session::Clear());
  loaded = session::Load();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  // Load also reports nothing for an unusable secret, so the raw read is what proves the item
  // itself is gone.
  EXPECT_FALSE(rawSecret());
}

TEST_F(SessionStore, OneLabelledItemInTheDefaultCollection) {
  ASSERT_TRUE(session::Save(sample()));
  // The same session is saved twice, so a save that added an item instead of replacing it would
  // give two.
  ASSERT_TRUE(session::Save(sample()));
  std::string defaultCollection;
  const auto items = storedItems(&defaultCollection);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].label, "Dovrel Desktop:operator-session");
  EXPECT_EQ(items[0].attributes.at("service"), "Dovrel Desktop");
  EXPECT_EQ(items[0].attributes.at("user"), "operator-session");
  ASSERT_FALSE(defaultCollection.empty());
  // rfind from position 0 is a prefix test. The added slash keeps a collection such as /c/login2
  // from passing as /c/login.
  EXPECT_EQ(items[0].path.rfind(defaultCollection + "/", 0), 0u)
      << items[0].path << " not in " << defaultCollection;
}

TEST_F(SessionStore, UnusableSecretsCountAsAbsentAndStay) {
  const std::string cases[] = {
      "not json",
      R"({"token":"","uniq_code":"ACME","agent_id":1})",
      R"({"uniq_code":"ACME","agent_id":1})",
      R"({"token":5})",
      R"({"token":"t","agent_id":"42"})",
      R"(["token"])",
      "",
  };
  for (const auto& secret : cases) {
    // Written through the backend, because Save takes only a Session and could not produce these
    // texts. Each write replaces the previous case's secret.
    ASSERT_TRUE(session::platformBackend().write(secret)) << secret;
    auto loaded = session::Load();
    ASSERT_TRUE(loaded) << secret;
    EXPECT_FALSE(*loaded) << secret;
    // Load must neither delete nor rewrite what it cannot use.
    EXPECT_EQ(rawSecret(), secret);
  }
  // Keys are read without regard to letter case, as the gateway writes them.
  ASSERT_TRUE(session::platformBackend().write(R"({"Token":"t","UNIQ_CODE":"U","agent_id":7.0})"));
  auto loaded = session::Load();
  ASSERT_TRUE(loaded && *loaded);
  // The number 7.0 is accepted as agent id 7, and the absent address keys load as empty strings.
  EXPECT_EQ(**loaded, (Session{"t", "U", 7, "", ""}));
}

TEST_F(SessionStore, TooBigIsRefusedBeforeTheStoreAndKeepsTheOldOne) {
  ASSERT_TRUE(session::Save(sample()));
  // A session whose compact JSON is exactly n bytes.
  auto ofSize = [](std::size_t n) {
    // Measures the JSON with an empty token, then fills the difference with 'x', which needs no
    // escaping and so adds one byte each. n must not be below that base size, or the unsigned
    // subtraction wraps.
    Session s = sample();
    s.Token.clear();
    const std::size_t base = jsonutil::compact(session::toJson(s)).size();
    s.Token.assign(n - base, 'x');
    EXPECT_EQ(jsonutil::compact(session::toJson(s)).size(), n);
    return s;
  };
  // One byte over the limit of 2560. The session saved at the start must still load after the
  // refusal; exactly 2560 bytes is then accepted.
  auto st = session::Save(ofSize(2561));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "oturum bilgisi kimlik deposu için çok büyük (2561 bayt, en çok 2560)");
  auto loaded = session::Load();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, sample());

  ASSERT_TRUE(session::Save(ofSize(2560)));
  loaded = session::Load();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->Token.size(), ofSize(2560).Token.size());
}

// Runs in a child whose session bus address leads nowhere.
TEST(SessionStoreUnreachable, Child) {
  // In an ordinary run the bus works and the failures expected below would not come.
  if (!std::getenv("DOVREL_SESSION_CHILD")) GTEST_SKIP() << "runs only in the child process";
  auto loaded = session::Load();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().text().starts_with("kimlik deposu okunamadı (Secret Service): "))
      << loaded.error().text();
  auto saved = session::Save(sample());
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().text().starts_with("kimlik deposuna yazılamadı (Secret Service): "))
      << saved.error().text();
  auto cleared = session::Clear();
  ASSERT_FALSE(cleared);
  EXPECT_TRUE(cleared.error().text().starts_with("kimlik deposundan silinemedi (Secret Service): "))
      << cleared.error().text();
}

TEST(SessionStoreUnreachable, FailsWithAClearErrorInsteadOfHanging) {
  if (std::getenv("DOVREL_SESSION_CHILD")) GTEST_SKIP();
  testkit::TempDir dir;
  std::vector<std::string> env;
  // The old address is dropped rather than just followed by the new one, since a lookup usually
  // takes the first of two equal names.
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with("DBUS_SESSION_BUS_ADDRESS=")) env.emplace_back(*e);
  }
  // Nothing is created at this path in the fresh folder, so connecting to it fails.
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string());
  env.push_back("DOVREL_SESSION_CHILD=1");
  std::vector<char*> envp;
  // envp points into the strings of env, so env must not change from here until the spawn.
  for (auto& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", filter = "--gtest_filter=SessionStoreUnreachable.Child";
  char* argv[] = {self.data(), filter.data(), nullptr};

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, envp.data()), 0);
  // The parent's write end is closed right after this. While it stayed open, read would never
  // report the end of output, even with the child gone.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);

  // A hang shows as no end of output within a generous limit.
  std::string output;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool ended = false;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{out[0], POLLIN, 0};
    // The short timeout brings the loop back to its deadline check when the child prints nothing.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) {
      ended = true;
      break;
    }
    output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // A hung child is killed first, so that waitpid returns; the assertion comes after it so that no
  // child is left behind.
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(ended) << "the store hung without a Secret Service:\n" << output;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  // Exit status 0 is not enough: a skipped test or a filter that matches nothing gives it too.
  EXPECT_NE(output.find("[       OK ] SessionStoreUnreachable.Child"), std::string::npos) << output;
}
