#!/usr/bin/python3
"""A real SMTP server for the mail library's tests: aiosmtpd on 127.0.0.1 at a
free port, keeping every message it accepts, decoded by Python's own mail
parser, so a test sees what a receiver reads.

Usage: smtp_sink.py OUTDIR PORTFILE [--tls CERT KEY] [--auth USER PASSWORD]

Writes the port to PORTFILE once it listens. Message n goes to OUTDIR/n (put
in place whole, by rename) as files: raw (the message as received), from,
to (one recipient a line), subject (decoded), body (the plain-text part,
decoded, UTF-8) and, per attachment i, attachment-i and attachment-i.name.
With --tls the server offers STARTTLS with that certificate and requires
it; with --auth it requires a login (only over TLS) with that user and
password and keeps the login of each message as auth-user and
auth-password. A recipient "refused@..." is refused (550), as an unknown
mailbox. Runs until it is sent SIGTERM.
"""
import asyncio
import email
import email.policy
import os
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def write(folder, name, data):
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


class Keep:
    def __init__(self, out):
        self.out = out
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        # A mailbox named "refused@..." does not exist here, as a real
        # server would say.
        if address.lower().startswith("refused@"):
            return "550 5.1.1 <%s>: mailbox unavailable" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        final = os.path.join(self.out, str(self.count))
        folder = final + ".part"
        os.makedirs(folder)
        raw = envelope.original_content or envelope.content
        write(folder, "raw", raw)
        write(folder, "from", envelope.mail_from.encode())
        write(folder, "to", "\n".join(envelope.rcpt_tos).encode())
        auth = getattr(session, "auth_data", None)
        if isinstance(auth, LoginPassword):
            write(folder, "auth-user", auth.login)
            write(folder, "auth-password", auth.password)
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        write(folder, "subject", str(msg["subject"]).encode())
        body = msg.get_body(preferencelist=("plain",))
        write(folder, "body", body.get_content().encode() if body is not None else b"")
        for i, part in enumerate(msg.iter_attachments()):
            content = part.get_content()
            write(folder, "attachment-%d" % i, content if isinstance(content, bytes) else content.encode())
            write(folder, "attachment-%d.name" % i, (part.get_filename() or "").encode())
        os.rename(folder, final)
        return "250 OK"


def checker(user, password):
    def check(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login == user.encode()
              and auth_data.password == password.encode())
        return AuthResult(success=ok, auth_data=auth_data if ok else None)
    return check


async def main(out, port_file, options):
    loop = asyncio.get_running_loop()
    keep = Keep(out)  # one for every connection, so messages are numbered in turn
    kwargs = {}
    if "--tls" in options:
        import ssl
        i = options.index("--tls")
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(options[i + 1], options[i + 2])
        kwargs.update(tls_context=context, require_starttls=True)
    if "--auth" in options:
        i = options.index("--auth")
        kwargs.update(authenticator=checker(options[i + 1], options[i + 2]), auth_required=True,
                      auth_require_tls=True)
    server = await loop.create_server(lambda: SMTP(keep, **kwargs), "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    with open(port_file + ".part", "w") as f:
        f.write(str(port))
    os.rename(port_file + ".part", port_file)
    await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2], sys.argv[3:]))
