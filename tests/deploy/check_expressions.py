#!/usr/bin/env python3
"""Checks the alerting rules and the dashboard against a live Prometheus.

usage: check_expressions.py PROMETHEUS_URL DASHBOARD_JSON RULE_COUNT

The rules are read back from the server (/api/v1/rules) as it loaded and
evaluated them: each must be healthy, evaluate as a query, every series
selector in it must match data, and so must the rule with its comparisons
made bool (its signal, whatever the thresholds; offsets dropped, as the
test runs for a minute, not for the offset). Each dashboard query, and each variable's
label_values() query, with the dashboard's variables filled in as "All",
must evaluate and return data. Prints one line per failure; exit 1 on any.
"""
import json
import re
import sys
import urllib.parse
import urllib.request

base, dashboard_path, rule_count = sys.argv[1], sys.argv[2], int(sys.argv[3])
failures = []

# The dashboard's variables as Grafana fills them for "All" and a short range.
GRAFANA_VARIABLES = {"$__rate_interval": "30s", "$__interval": "5s", "$job": ".*", "$instance": ".*"}
# Words in an expression that are not series names.
KEYWORDS = {"and", "or", "unless", "by", "without", "on", "ignoring", "group_left", "group_right", "bool",
            "offset", "inf", "nan"}


def query(expr):
    url = base + "/api/v1/query?" + urllib.parse.urlencode({"query": expr})
    try:
        with urllib.request.urlopen(url, timeout=10) as answer:
            body = json.load(answer)
    except urllib.error.HTTPError as e:
        body = json.load(e)
    except OSError as e:
        return None, str(e)
    if body.get("status") != "success":
        return None, body.get("error", "no status")
    return body["data"]["result"], None


def selectors(expr):
    """The series selectors of an expression: each name with its matchers."""
    # Names first, from a copy without matchers, label lists and ranges.
    text = re.sub(r'"(?:[^"\\]|\\.)*"', '""', expr)
    text = re.sub(r"\{[^}]*\}", " ", text)
    text = re.sub(r"\b(by|without|on|ignoring|group_left|group_right)\s*\([^)]*\)", " ", text)
    text = re.sub(r"\[[^\]]*\]", " ", text)
    names = []
    for m in re.finditer(r"(?<![A-Za-z0-9_:])[A-Za-z_:][A-Za-z0-9_:]*", text):
        if m.group(0).lower() not in KEYWORDS and not text[m.end():].lstrip().startswith("("):
            names.append(m.group(0))
    # Then each use of a name in the expression, with its matchers.
    found = []
    for name in dict.fromkeys(names):
        pattern = r"(?<![A-Za-z0-9_:])" + re.escape(name) + r'(\{(?:[^}"]|"(?:[^"\\]|\\.)*")*\})?(?![A-Za-z0-9_:(])'
        found.extend(m.group(0) for m in re.finditer(pattern, expr))
    return list(dict.fromkeys(found))


def as_signal(expr):
    """The expression with every comparison in its bool form: it then returns
    the compared values whatever the thresholds, so no data means a signal
    that is missing, not a quiet alert."""
    parts = re.split(r'(\{(?:[^}"]|"(?:[^"\\]|\\.)*")*\})', expr)
    for i in range(0, len(parts), 2):  # outside the matchers
        parts[i] = re.sub(r"(?<![=!<>])(==|!=|>=|<=|>|<)(?!=)(?!\s*bool\b)", r" \1 bool ", parts[i])
    return "".join(parts)


def check_returns_data(what, expr):
    result, error = query(expr)
    if error:
        failures.append(f"{what}: invalid: {error}: {expr}")
    elif not result:
        failures.append(f"{what}: no data: {expr}")


# The rules as the server evaluated them.
with urllib.request.urlopen(base + "/api/v1/rules?type=alert", timeout=10) as answer:
    groups = json.load(answer)["data"]["groups"]
rules = [r for g in groups for r in g["rules"]]
if len(rules) != rule_count:
    failures.append(f"the server loaded {len(rules)} alerting rules, the file has {rule_count}")
for rule in rules:
    name, expr = rule["name"], rule["query"]
    if rule.get("health") != "ok" or rule.get("lastError"):
        failures.append(f"rule {name}: health {rule.get('health')}: {rule.get('lastError')}")
    _, error = query(expr)
    if error:
        failures.append(f"rule {name}: invalid: {error}")
    for selector in selectors(expr):
        check_returns_data(f"rule {name}, selector {selector}", f"count({selector})")
    # absent() has data only when the alert holds; its selector was checked.
    if not expr.startswith("absent("):
        check_returns_data(f"rule {name}, its signal", re.sub(r"\s+offset\s+\w+", "", as_signal(expr)))
print(f"{len(rules)} alerting rules evaluated")

with open(dashboard_path) as f:
    dashboard = json.load(f)


def fill(expr):
    for variable, value in GRAFANA_VARIABLES.items():
        expr = expr.replace(variable, value)
    return expr


targets = 0
for panel in dashboard["panels"]:
    for target in panel.get("targets", []):
        targets += 1
        check_returns_data(f"panel '{panel['title']}' {target['refId']}", fill(target["expr"]))
for variable in dashboard["templating"]["list"]:
    if variable["type"] != "query":
        continue
    m = re.fullmatch(r"label_values\((.*),\s*(\w+)\)", variable["definition"])
    if not m:
        failures.append(f"variable {variable['name']}: not a label_values() query")
        continue
    result, error = query(fill(m.group(1)))
    if error or not result or not all(m.group(2) in series["metric"] for series in result):
        failures.append(f"variable {variable['name']}: no values of {m.group(2)}: {error or ''}")
print(f"{targets} dashboard queries evaluated")

for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)
