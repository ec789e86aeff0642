# SPDX-License-Identifier: MIT
"""A dbusmock template for the login manager that is as strict as the real
one where the daemon's D-Bus module depends on it.

The stock `logind` template puts a session at ".../session/<id>" as it
stands and answers GetSession for any id. The real login manager escapes ids
in object paths (id "2" lives at ".../session/_32") and answers an unknown id
with org.freedesktop.login1.NoSuchSession. Tests that pass against this
template therefore cannot lean on the stock mock's leniencies.

Load it with `python3 -m dbusmock --system --template <path of this file>`.
"""

import dbus

from dbusmock import mockobject
from dbusmock.templates.logind import *  # noqa: F401,F403  (bus names, ListUsers, AddSeat, AddUser ...)
from dbusmock.templates import logind as _stock

SESSION_IFACE = 'org.freedesktop.login1.Session'
SESSION_PREFIX = '/org/freedesktop/login1/session/'


def escape_label(label):
    """The login manager's object path escaping: every byte that is not an
    ASCII letter, or a digit after the first position, becomes "_xx"."""
    if not label:
        return '_'
    out = []
    for i, ch in enumerate(label.encode('utf-8')):
        c = chr(ch)
        if ('a' <= c <= 'z') or ('A' <= c <= 'Z') or (i > 0 and '0' <= c <= '9'):
            out.append(c)
        else:
            out.append('_%02x' % ch)
    return ''.join(out)


def session_path(session_id):
    return SESSION_PREFIX + escape_label(session_id)


def _sessions():
    for path, obj in mockobject.objects.items():
        if path.startswith(SESSION_PREFIX):
            yield path, obj


def _get_session(self, session_id):
    for path, obj in _sessions():
        if obj.Get(SESSION_IFACE, 'Id') == session_id:
            return dbus.ObjectPath(path)
    raise dbus.exceptions.DBusException(f'No session "{session_id}" known',
                                        name='org.freedesktop.login1.NoSuchSession')


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='a(susso)')  # noqa: F405
def ListSessions(_):
    sessions = []
    for path, obj in _sessions():
        sessions.append((obj.Get(SESSION_IFACE, 'Id'),
                         obj.Get(SESSION_IFACE, 'User')[0],
                         obj.Get(SESSION_IFACE, 'Name'),
                         obj.Get(SESSION_IFACE, 'Seat')[0],
                         dbus.ObjectPath(path)))
    return sessions


@dbus.service.method(MOCK_IFACE, in_signature='ssusb', out_signature='s')  # noqa: F405
def AddSession(self, session_id, seat, uid, username, active):
    """Same arguments as the stock AddSession; the session object lives at
    the escaped path and keeps its real id in "Id"."""
    escaped = escape_label(session_id)
    if escaped != session_id and session_path(session_id) in mockobject.objects:
        raise dbus.exceptions.DBusException(f'Session {session_id} already exists',
                                            name=MOCK_IFACE + '.SessionExists')  # noqa: F405
    path = _stock.AddSession(self, escaped, seat, uid, username, active)
    obj = mockobject.objects[path]
    obj.props[SESSION_IFACE]['Id'] = session_id
    for owner_path, iface in (('/org/freedesktop/login1/seat/' + seat, 'org.freedesktop.login1.Seat'),
                              (f'/org/freedesktop/login1/user/{uid}', 'org.freedesktop.login1.User')):
        owner = mockobject.objects[owner_path]
        owner.props[iface]['Sessions'] = dbus.Array(
            [(session_id if p == path else sid, p) for sid, p in owner.props[iface]['Sessions']],
            signature='(so)')
    return path


def load(mock, parameters):
    _stock.load(mock, parameters)
    # Replaces the stock GetSession, which builds a path from any id.
    mock.AddMethod(MAIN_IFACE, 'GetSession', 's', 'o', _get_session)  # noqa: F405
