"""The FTP proxy between real FTP clients (python ftplib, curl, lftp) and real vsftpd servers."""

import ftplib
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harbix_e2e as e2e  # noqa: E402

FTP_PORT = 2121
BIG = 50 * 1024 * 1024


class Control:
    """A control connection to the proxy read line by line, for the exact texts."""

    def __init__(self):
        self.sock = socket.create_connection(("127.0.0.1", FTP_PORT), timeout=60)
        self.pending = b""

    def line(self):
        while b"\n" not in self.pending:
            data = self.sock.recv(4096)
            if not data:
                raise EOFError(self.pending)
            self.pending += data
        line, self.pending = self.pending.split(b"\n", 1)
        if not line.endswith(b"\r"):
            raise AssertionError(f"a line without CR LF: {line!r}")
        return line[:-1].decode("latin-1")

    def send(self, text):
        self.sock.sendall(text.encode() + b"\r\n")

    def closed(self):
        """Whether the proxy ends the connection after what it has sent."""
        while True:
            data = self.sock.recv(4096)
            if not data:
                return True
            self.pending += data

    def close(self):
        self.sock.close()


class FtpProxyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="harbix-e2e-ftp-")
        cls.root = os.path.join(cls.work, "root")
        os.mkdir(cls.root)
        cls.big_sum = e2e.make_file(os.path.join(cls.root, "big.bin"), BIG)
        with open(os.path.join(cls.root, "small.txt"), "w") as f:
            f.write("small file\n")
        # One server at a port of its own, one at the standard port (reached without ":port").
        cls.servers = [e2e.Vsftpd("127.0.0.1", 2100, cls.root), e2e.Vsftpd("127.0.0.2", 21, cls.root)]
        cls.engine = e2e.Engine()
        cls.engine.only("FTP")
        cls.engine.service("FTP", FTP_PORT, **{"LOG Activity": 1})
        cls.engine.access_list("FTP", "Outgoing", ["127.0.0.9:255.255.255.255"], deny=True)
        cls.engine.start(FTP_PORT)

    @classmethod
    def tearDownClass(cls):
        cls.engine.cleanup()
        for server in cls.servers:
            server.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def local(self, name):
        return os.path.join(self.work, name)

    def uploaded(self, name):
        return os.path.join(self.root, name)

    def test_ftplib_lists_downloads_and_uploads_in_both_modes(self):
        for user in ("anonymous@127.0.0.1:2100", "anonymous@127.0.0.2"):
            for passive in (True, False):
                with self.subTest(user=user, passive=passive):
                    ftp = ftplib.FTP()
                    ftp.connect("127.0.0.1", FTP_PORT, timeout=60)
                    self.assertEqual(ftp.getwelcome(), "220-Quillbay FTP Proxy OK\n220 Send user@hostname to connect")
                    ftp.login(user, "guest@")
                    ftp.set_pasv(passive)
                    self.assertIn("big.bin", ftp.nlst())
                    name = f"up-{user[-4:]}-{passive}.bin"
                    for _ in range(2):  # several transfers in one session
                        with open(os.path.join(self.root, "big.bin"), "rb") as f:
                            ftp.storbinary(f"STOR {name}", f, blocksize=65536)
                        self.assertEqual(e2e.sha256_of(self.uploaded(name)), self.big_sum)
                        with open(self.local("down.bin"), "wb") as f:
                            ftp.retrbinary("RETR big.bin", f.write, blocksize=65536)
                        self.assertEqual(e2e.sha256_of(self.local("down.bin")), self.big_sum)
                    lines = []
                    ftp.retrlines("LIST", lines.append)
                    self.assertTrue(any(line.endswith(name) for line in lines), lines)
                    ftp.quit()
                    os.unlink(self.uploaded(name))

    def test_curl_lists_downloads_and_uploads_in_both_modes(self):
        # curl asks EPSV (EPRT with -P) first: the proxy refuses them and curl falls back.
        for mode in ([], ["-P", "-"]):
            with self.subTest(mode=mode):
                # The login's "@" and ":" are escaped: curl splits its --user at the first colon.
                base = ["curl", "-sS", "--fail", "--max-time", "120", "-x", ""] + mode
                url = f"ftp://anonymous%40127.0.0.1%3A2100:guest@127.0.0.1:{FTP_PORT}/"
                listing = subprocess.run(base + [url], check=True, capture_output=True, text=True).stdout
                self.assertIn("big.bin", listing)
                subprocess.run(base + ["-o", self.local("curl.bin"), url + "big.bin"], check=True)
                self.assertEqual(e2e.sha256_of(self.local("curl.bin")), self.big_sum)
                subprocess.run(base + ["-T", os.path.join(self.root, "big.bin"), url + "curl-up.bin"], check=True)
                self.assertEqual(e2e.sha256_of(self.uploaded("curl-up.bin")), self.big_sum)
                os.unlink(self.uploaded("curl-up.bin"))

    def test_lftp_with_its_default_settings_in_both_modes(self):
        # lftp sends FEAT (and AUTH TLS and OPTS when a server lists them) before it logs in, and
        # waits out its network timeout for each line that ends in a bare line feed.
        for passive in ("on", "off"):
            with self.subTest(passive=passive):
                script = (f"set ftp:passive-mode {passive}; "
                          f"open -u anonymous@127.0.0.1:2100,guest -p {FTP_PORT} 127.0.0.1; cls -1; "
                          f"get big.bin -o {self.local(f'lftp-{passive}.bin')}; put {os.path.join(self.root, 'big.bin')} -o lftp-up.bin; "
                          f"get small.txt -o {self.local(f'lftp-small-{passive}.txt')}")
                home = tempfile.mkdtemp(dir=self.work)
                result = subprocess.run(["lftp", "-c", script], check=True, capture_output=True, text=True, timeout=300,
                                        env=dict(os.environ, HOME=home))
                self.assertIn("big.bin", result.stdout)
                self.assertEqual(e2e.sha256_of(self.local(f"lftp-{passive}.bin")), self.big_sum)
                self.assertEqual(e2e.sha256_of(self.uploaded("lftp-up.bin")), self.big_sum)
                with open(self.local(f"lftp-small-{passive}.txt")) as f:
                    self.assertEqual(f.read(), "small file\n")
                os.unlink(self.uploaded("lftp-up.bin"))

    def test_the_proxys_own_texts(self):
        greeting = ["220-Quillbay FTP Proxy OK", "220 Send user@hostname to connect"]
        cases = [
            ("PASS x", "421 NO USER SPECIFIED, QUITTING"),
            ("USER anonymous", "530 NO HOST SPECIFIED, QUITTING"),
            ("USER anonymous@no-such-host.test", "530 Cannot Resolve Host 'no-such-host.test'"),
            ("USER anonymous@127.0.0.9:2100", "530 Not allowed to connect to '127.0.0.9'"),
        ]
        for command, reply in cases:
            with self.subTest(command=command):
                control = Control()
                self.assertEqual([control.line(), control.line()], greeting)
                control.send(command)
                self.assertEqual(control.line(), reply)
                self.assertTrue(control.closed())
                control.close()
        control = Control()
        self.assertEqual([control.line(), control.line()], greeting)
        control.send("USER anonymous@127.0.0.1:2100")
        first = control.line()
        self.assertTrue(first.startswith("331-") and "vsFTPd" in first, first)  # the server's greeting, folded
        self.assertTrue(control.line().startswith("331 "))
        control.send("PORT 127,0,0,1,4")
        self.assertEqual(control.line(), "451 PORT ERROR")
        self.assertTrue(control.closed())
        control.close()

    def test_a_data_connection_from_an_unexpected_address_is_refused_while_the_listener_waits(self):
        control = Control()
        for _ in range(2):
            control.line()
        control.send("USER anonymous@127.0.0.1:2100")
        while not control.line().startswith("331 "):
            pass
        control.send("PASS guest")
        while not control.line().startswith("230 "):
            pass
        control.send("TYPE I")
        control.line()
        control.send("PASV")
        reply = control.line()
        self.assertTrue(reply.startswith("227 "), reply)
        numbers = [int(n) for n in reply[reply.index("(") + 1:reply.index(")")].split(",")]
        self.assertEqual(numbers[:4], [127, 0, 0, 1])
        port = numbers[4] * 256 + numbers[5]
        stranger = socket.socket()
        stranger.bind(("127.0.0.3", 0))
        stranger.settimeout(10)
        stranger.connect(("127.0.0.1", port))
        self.assertEqual(stranger.recv(10), b"")  # closed without a byte
        stranger.close()
        data = socket.create_connection(("127.0.0.1", port), timeout=20)
        control.send("RETR small.txt")
        self.assertTrue(control.line().startswith("150 "))
        received = b""
        while True:
            chunk = data.recv(4096)
            if not chunk:
                break
            received += chunk
        data.close()
        self.assertEqual(received, b"small file\n")
        self.assertTrue(control.line().startswith("226 "))
        control.send("QUIT")
        self.assertTrue(control.line().startswith("221 "))
        self.assertTrue(control.closed())
        control.close()

    def test_activity_log_records_the_sessions(self):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", FTP_PORT, timeout=30)
        ftp.login("anonymous@127.0.0.1:2100", "guest@")
        ftp.quit()
        self.assertTrue(e2e.wait_until(lambda: "Closing IP 127.0.0.1:" in (self.engine.log("FTP.LOG") or "")),
                        self.engine.log("FTP.LOG"))
        self.assertIn("Accepted Connection From IP 127.0.0.1:", self.engine.log("FTP.LOG"))


if __name__ == "__main__":
    e2e.enter_namespace(hosts={})
    e2e.main()
