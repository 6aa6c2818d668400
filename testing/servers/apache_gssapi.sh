#!/usr/bin/env bash
# Runs Apache httpd with mod_auth_gssapi in the foreground as a Negotiate test peer:
#   apache_gssapi.sh PORT KEYTAB DIR
# Listens on 127.0.0.1:PORT; DIR/htdocs is the document root, and everything under /protected/
# needs Negotiate (SPNEGO, Kerberos) with the keys of KEYTAB. The Kerberos environment
# (KRB5_CONFIG and friends) is taken from the caller. The server's configuration, logs and a
# copy of the keytab readable by the unprivileged server user go to DIR. Run as root, httpd
# serves as "nobody", so DIR (made world-readable here) must sit in folders it can traverse.
# Needs Debian apache2 and libapache2-mod-auth-gssapi. Stop it with SIGTERM.
set -euo pipefail

if [ $# -ne 3 ]; then
  echo "usage: $0 PORT KEYTAB DIR" >&2
  exit 2
fi
port=$1
keytab=$2
dir=$(cd "$3" && pwd)
modules=/usr/lib/apache2/modules
for m in mod_auth_gssapi.so mod_mpm_prefork.so mod_authn_core.so mod_authz_core.so \
  mod_authz_user.so; do
  if [ ! -e "$modules/$m" ]; then
    echo "apache_gssapi: $modules/$m missing (Debian apache2, libapache2-mod-auth-gssapi)" >&2
    exit 3
  fi
done

# httpd drops root for its user; that user must read the keytab and write the logs.
user=root
if [ "$(id -u)" -eq 0 ]; then
  user=nobody
  chmod 0755 "$dir"
fi
mkdir -p "$dir/htdocs/protected" "$dir/logs"
install -m 0400 "$keytab" "$dir/http.keytab"
if [ "$(id -u)" -eq 0 ]; then
  chown "$user" "$dir/http.keytab" "$dir/logs"
fi
# The caller's Kerberos configuration may sit in a folder the server user cannot read.
if [ -n "${KRB5_CONFIG:-}" ] && [ -r "$KRB5_CONFIG" ]; then
  install -m 0444 "$KRB5_CONFIG" "$dir/krb5.conf"
  export KRB5_CONFIG="$dir/krb5.conf"
fi
echo "hello" > "$dir/htdocs/protected/index.html"
echo "open" > "$dir/htdocs/index.html"

cat > "$dir/httpd.conf" <<CONF
ServerRoot "$dir"
ServerName localhost
Listen 127.0.0.1:$port
PidFile "$dir/logs/httpd.pid"
ErrorLog "$dir/logs/error.log"
LogLevel info auth_gssapi:debug
LoadModule mpm_prefork_module $modules/mod_mpm_prefork.so
LoadModule authn_core_module $modules/mod_authn_core.so
LoadModule authz_core_module $modules/mod_authz_core.so
LoadModule authz_user_module $modules/mod_authz_user.so
LoadModule auth_gssapi_module $modules/mod_auth_gssapi.so
$( [ "$(id -u)" -eq 0 ] && printf 'User %s\nGroup nogroup\n' "$user" )
DocumentRoot "$dir/htdocs"
<Directory "$dir/htdocs">
  Require all granted
</Directory>
<Location /protected>
  AuthType GSSAPI
  AuthName "Negotiate test"
  GssapiCredStore keytab:$dir/http.keytab
  GssapiAllowedMech krb5
  GssapiBasicAuth Off
  Require valid-user
</Location>
CONF

exec /usr/sbin/apache2 -X -f "$dir/httpd.conf"
