// The connection against a hostile or broken service, and in a game with many open files.
#include "ConnectionFixture.h"

#include <fcntl.h>
#include <sys/resource.h>

using ::testing::HasSubstr;

namespace {

// Keeps `count` files open, so that the sockets opened meanwhile get numbers past them.
class OpenFiles {
public:
    explicit OpenFiles(int count) {
        rlimit limit;
        getrlimit(RLIMIT_NOFILE, &limit);
        if (limit.rlim_cur < static_cast<rlim_t>(count) + 64) {
            limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(count) + 64);
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        for (int i = 0; i < count; ++i) {
            int fd = open("/dev/null", O_RDONLY);
            if (fd < 0) {
                break;
            }
            m_files.push_back(fd);
        }
    }
    ~OpenFiles() {
        for (int fd : m_files) {
            close(fd);
        }
    }
    size_t Count() const { return m_files.size(); }

private:
    std::vector<int> m_files;
};

}  // namespace

TEST_F(ConnectionE2E, SocketNumbersPastTheSelectLimitConnectAndReceive) {
    OpenFiles files(1100);
    ASSERT_EQ(1100u, files.Count());
    Requests()->PushRequest(LogOnRequest());
    ASSERT_TRUE(Pump([] { return !Lines().empty(); }));
    EXPECT_THAT(Lines()[0], HasSubstr(" 0 1 1001 7 42"));
    ASSERT_TRUE(WaitDisconnected());
    EXPECT_EQ(1, service->AcceptedConnections());
}
