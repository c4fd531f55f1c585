#include "icecast.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace
{

constexpr const char* kAdministrator = "YWRtaW46aGFja21l"; // admin:hackme in base 64
constexpr const char* kSource = "c291cmNlOmhhY2ttZQ==";    // source:hackme

[[noreturn]] void GiveUp(const std::string& what)
{
    throw std::runtime_error(what);
}

int Connected(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const timeval patience{kPatience.count(), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        GiveUp("the server refuses a connection");
    return fd;
}

void SendAll(int fd, std::string_view bytes)
{
    while (!bytes.empty())
    {
        const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0)
            GiveUp("the server hung up on its source");
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
}

// Up to the mark, or to the end of what the server sends.
std::string ReceiveUntil(int fd, const std::string& mark)
{
    std::string received;
    std::array<char, 4096> buffer;
    while (mark.empty() || received.find(mark) == std::string::npos)
    {
        const ssize_t size = recv(fd, buffer.data(), buffer.size(), 0);
        if (size <= 0)
            break;
        received.append(buffer.data(), static_cast<size_t>(size));
    }
    return received;
}

// A mount stays taken for a moment after its last source has gone.
int LoggedIn(int port, const std::string& request)
{
    int fd = -1;
    std::string answer;
    const auto bAccepted = [&]
    {
        fd = Connected(port);
        SendAll(fd, request);
        answer = ReceiveUntil(fd, "\r\n\r\n");
        if (answer.find(" 200 ") != std::string::npos)
            return true;
        close(fd);
        return false;
    };
    if (!WaitUntil(bAccepted))
        GiveUp("the server refuses a source: " + answer);
    return fd;
}

std::string PercentEncoded(const std::string& bytes)
{
    std::string encoded;
    for (const char byte : bytes)
    {
        std::array<char, 4> text;
        std::snprintf(text.data(), text.size(), "%%%02X", static_cast<unsigned char>(byte));
        encoded += text.data();
    }
    return encoded;
}

std::vector<std::string> ToneCommand(const std::string& url,
                                     const std::vector<std::string>& arguments)
{
    std::vector<std::string> command = {"ffmpeg", "-nostdin", "-v", "fatal", "-re"};
    const std::vector<std::string> input = ToneInput(kToneRate);
    command.insert(command.end(), input.begin(), input.end());
    command.insert(command.end(), arguments.begin(), arguments.end());
    command.push_back(url);
    return command;
}

} // namespace

// ------------------------------------------------------------------------------------------------
// The server

IcecastServer::IcecastServer() : m_process({TOVREL_ICECAST_SERVE, RuntimePath("")})
{
    const auto bReady = [&]
    {
        return static_cast<bool>(std::ifstream(RuntimePath("port")) >> m_port);
    };
    if (!WaitUntil(bReady))
        GiveUp("Icecast does not start");
}

IcecastServer::~IcecastServer()
{
    m_process.End(SIGTERM); // its files go with it
    std::remove(RuntimePath("port").c_str());
}

std::string IcecastServer::Url(const std::string& mount) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + mount;
}

std::string IcecastServer::AskAsAdministrator(const std::string& path) const
{
    const Descriptor client(Connected(m_port));
    SendAll(client.Number(), "GET /admin" + path + " HTTP/1.0\r\nAuthorization: Basic " +
                                 kAdministrator + "\r\n\r\n");
    return ReceiveUntil(client.Number(), "");
}

bool IcecastServer::HasMount(const std::string& mount) const
{
    const std::string mounts = AskAsAdministrator("/listmounts");
    return mounts.find("mount=\"" + mount + "\"") != std::string::npos;
}

void IcecastServer::SetTitle(const std::string& mount, const std::string& title) const
{
    const std::string answer = AskAsAdministrator("/metadata?mount=" + mount +
                                                  "&mode=updinfo&song=" + PercentEncoded(title));
    EXPECT_NE(answer.find("Metadata update successful"), std::string::npos) << answer;
}

// ------------------------------------------------------------------------------------------------
// The sources

std::vector<std::string> ToneInput(int rate, int seconds)
{
    const std::string end = seconds > 0 ? ":d=" + std::to_string(seconds) : "";
    const std::string tone = "0.5*sin(2*PI*" + std::to_string(kToneHz) + "*t)";
    return {"-f", "lavfi", "-i",
            "aevalsrc=" + tone + "|" + tone + ":s=" + std::to_string(rate) + end};
}

ToneSource::ToneSource(const IcecastServer& server, const std::string& mount,
                       const std::vector<std::string>& arguments) :
    m_server(server),
    m_mount(mount),
    m_process(ToneCommand(
        "icecast://source:hackme@127.0.0.1:" + std::to_string(server.Port()) + mount, arguments))
{
    if (!WaitUntil([&] { return server.HasMount(mount); }))
        GiveUp("the source does not reach its mount");
}

void ToneSource::Drop()
{
    m_process.End(SIGKILL);
    if (!WaitUntil([&] { return !m_server.HasMount(m_mount); }))
        GiveUp("the mount outlives its source");
}

HandSource::HandSource(const IcecastServer& server, const std::string& mount,
                       const std::string& contentType, const std::string& headers) :
    m_socket(LoggedIn(server.Port(), "PUT " + mount + " HTTP/1.0\r\nAuthorization: Basic " +
                                         kSource + "\r\nContent-Type: " + contentType + "\r\n" +
                                         headers + "\r\n"))
{
}

void HandSource::Send(std::string_view bytes)
{
    SendAll(m_socket.Number(), bytes);
}
