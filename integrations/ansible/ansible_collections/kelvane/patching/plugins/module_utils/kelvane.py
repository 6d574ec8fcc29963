# -*- coding: utf-8 -*-
# What the POSIX modules (on the host) and the Windows action plugins (on the
# controller) share: the command lines of kelvane-frontend, kelvane-remove and
# kelvane-query, and the reading of what they answer. Plain Python, no Ansible
# imports, so that both sides and the unit tests can load it.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import re

# The one table of exit codes of every kelvane program (docs/exit-codes.md).
EXIT_SUCCEEDED, EXIT_UNDONE, EXIT_NOT_UNDONE, EXIT_REFUSED, EXIT_CANCELLED = 0, 1, 2, 3, 4
EXIT_NOTHING_TO_DO, EXIT_WARNINGS, EXIT_USAGE = 5, 6, 64
EXIT_OUTCOMES = {
    0: "succeeded",
    1: "failed, and everything was put back",
    2: "failed and could not be put back completely",
    3: "was refused before any change",
    4: "was cancelled, and everything was put back",
    5: "ended at once: the patch is installed already",
    6: "succeeded with warnings",
    64: "was not started: a usage error",
}

VARIABLE_NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


class KelvaneError(Exception):
    """A request that cannot be made, or an answer that cannot be read."""


def program(bin_dir, name, windows=False, join=None):
    """The path of one of kelvane's programs: NAME on the PATH, or in BIN_DIR."""
    if windows:
        name += ".exe"
    if not bin_dir:
        return name
    if join is not None:
        return join(bin_dir, name)
    separator = "\\" if windows else "/"
    return bin_dir.rstrip("/\\") + separator + name


def variable_settings(install_dir, variables):
    """--set arguments: SILENT=yes first, the caller's variables, INSTALLDIR last.

    A name must be a plain identifier: the front end takes NAME=VALUE apart
    at the first '=', so a name holding one would set another variable.
    INSTALLDIR and SILENT come from the module's own options.
    """
    settings = [("SILENT", "yes")]
    for name in sorted(variables or {}):
        value = variables[name]
        if not VARIABLE_NAME.match(name):
            raise KelvaneError("variable name %r is not a plain name (letters, digits, _)" % name)
        if name.upper() in ("INSTALLDIR", "SILENT"):
            raise KelvaneError("variable %s is set by the module itself (install_dir)" % name)
        if isinstance(value, bool):
            value = "yes" if value else "no"
        value = "%s" % (value,)
        if "\n" in value or "\r" in value:
            raise KelvaneError("variable %s holds a line break, which the front end cannot pass on" % name)
        settings.append((name, value))
    if install_dir:
        settings.append(("INSTALLDIR", install_dir))
    args = []
    for name, value in settings:
        args += ["--set", "%s=%s" % (name, value)]
    return args


def signature_options(trusted_keys=None, allow_unsigned=False):
    """--trusted-key FILE for each key named, and --allow-unsigned.

    The machine's own trusted keys (/etc/kelvane/trusted-keys) count
    whatever is given here.
    """
    args = []
    for key in trusted_keys or []:
        args += ["--trusted-key", key]
    if allow_unsigned:
        args.append("--allow-unsigned")
    return args


def plan_argv(frontend, spec, package, install_dir, variables, trusted_keys=None, allow_unsigned=False):
    """kelvane-frontend --plan SPEC --package DIR --set ... --json"""
    argv = [frontend, "--plan", spec]
    if package:
        argv += ["--package", package]
    argv += variable_settings(install_dir, variables)
    argv += signature_options(trusted_keys, allow_unsigned)
    argv.append("--json")
    return argv


def install_argv(frontend, spec, package, install_dir, variables, log_file=None, trusted_keys=None,
                 allow_unsigned=False):
    """The silent installation: kelvane-frontend --package DIR --set ... SPEC"""
    argv = [frontend]
    if package:
        argv += ["--package", package]
    argv += variable_settings(install_dir, variables)
    if log_file:
        argv += ["--set", "logfile=%s" % log_file]
    argv += signature_options(trusted_keys, allow_unsigned)
    argv.append(spec)
    return argv


def _operand(path):
    # A directory that starts with a dash would be read as an option.
    return "./" + path if path.startswith("-") else path


def remove_argv(remove, install_dir, patch):
    """kelvane-remove --yes INSTALLDIR PATCH"""
    if not install_dir or not patch:
        raise KelvaneError("taking a patch off needs its installation directory and its name")
    if patch.startswith("-"):
        raise KelvaneError("patch name %r would be read as an option" % patch)
    return [remove, "--yes", _operand(install_dir), patch]


def recover_argv(frontend, install_dir):
    """kelvane-frontend --recover INSTALLDIR"""
    return [frontend, "--recover", _operand(install_dir)]


UNFINISHED = "an unfinished run left its journal "


def unfinished_problems(problems):
    """The problems of a plan or a query that are an unfinished run's journal."""
    return [p for p in problems or [] if isinstance(p, str) and p.startswith(UNFINISHED)]


def query_argv(query, install_dir=None):
    argv = [query, "--json"]
    if install_dir:
        argv.append(_operand(install_dir))
    return argv


def windows_quote(argument):
    """One argument as a Windows program's command line parser reads it back.

    Backslashes are literal except before a quote: n backslashes and a quote
    are written 2n+1 backslashes and the quote; n backslashes at the end of a
    quoted argument are doubled, so that they do not escape the closing quote.
    """
    if argument and not re.search(r'[\s"]', argument):
        return argument
    out = ['"']
    backslashes = 0
    for char in argument:
        if char == "\\":
            backslashes += 1
            continue
        if char == '"':
            out.append("\\" * (2 * backslashes + 1) + '"')
        else:
            out.append("\\" * backslashes + char)
        backslashes = 0
    out.append("\\" * (2 * backslashes) + '"')
    return "".join(out)


def windows_command_line(argv):
    for argument in argv:
        if "\0" in argument or "\n" in argument or "\r" in argument:
            raise KelvaneError("argument %r cannot be passed on a Windows command line" % argument)
    return " ".join(windows_quote(argument) for argument in argv)


def powershell_literal(text):
    """A PowerShell single-quoted string: nothing in it is expanded; ' is doubled."""
    return "'" + text.replace("'", "''") + "'"


def windows_log_tail_argv(path, lines):
    """The last lines of a log on a Windows host, read by PowerShell."""
    return ["powershell.exe", "-NoProfile", "-NonInteractive", "-Command",
            "Get-Content -LiteralPath %s -Tail %d" % (powershell_literal(path), max(int(lines), 1))]


def _problem_text(stdout, stderr):
    text = (stderr or "").strip() or (stdout or "").strip()
    return text.splitlines()[-1] if text else "no output"


def parse_plan(rc, stdout, stderr):
    """The plan of kelvane-frontend --plan --json, or KelvaneError.

    Exit 0 is a plan, 3 a refusal whose reasons the JSON's problems (or
    stderr) name; anything else, or a document without the members a
    decision needs, cannot be acted on.
    """
    plan = None
    text = (stdout or "").strip()
    if text:
        try:
            plan = json.loads(text)
        except ValueError:
            plan = None
    if rc == EXIT_REFUSED:
        problems = []
        if isinstance(plan, dict) and isinstance(plan.get("problems"), list):
            problems = [p for p in plan["problems"] if isinstance(p, str)]
        if not problems:
            problems = [_problem_text("", stderr)]
        raise KelvaneError("the installation would be refused: " + "; ".join(problems))
    if rc != 0:
        raise KelvaneError("kelvane-frontend --plan ended with exit code %d: %s" % (rc, _problem_text(stdout, stderr)))
    if not isinstance(plan, dict):
        raise KelvaneError("kelvane-frontend --plan printed no JSON object: %s" % _problem_text(stdout, stderr))
    for member, kind in (("already_installed", bool), ("install_dir", str), ("patch", str), ("components", list)):
        if not isinstance(plan.get(member), kind):
            raise KelvaneError("the plan lacks %s (%s)" % (member, kind.__name__))
    return plan


def plan_summary(plan):
    """One line a person reads in a play's report."""
    patch = plan.get("patch") or "the base"
    where = plan.get("install_dir") or "?"
    if plan.get("already_installed"):
        return "%s is installed in %s: nothing to do" % (patch, where)
    steps = []
    for component in plan.get("components") or []:
        if not isinstance(component, dict):
            continue
        name = component.get("name", "?")
        action = component.get("action", "?")
        if action == "skip":
            continue
        steps.append("%s %s -> %s (%s)" % (name, component.get("installed_revision", 0),
                                          component.get("new_revision", "?"), action))
    text = "%s into %s: %s" % (patch, where, ", ".join(steps) if steps else "no component changes")
    files = plan.get("files_total")
    if isinstance(files, int):
        text += "; %d file%s" % (files, "" if files == 1 else "s")
        size = plan.get("bytes_total")
        if isinstance(size, int):
            text += ", %d bytes" % size
    if plan.get("stop_product"):
        service = plan.get("service")
        text += "; the product is stopped" + (" (service %s)" % service if service else "")
    return text


# The front end's closing line after a failure, and what may follow it
# (the files not put back, where the journal stays).
ROLLBACK_START = re.compile(r"^The installation (failed|was cancelled)\b")
LOG_LINE = re.compile(r"^Logging installation to: (.+?)\s*$")


def rollback_message(stdout):
    """The front end's account of the undoing, or None after a success."""
    lines = (stdout or "").splitlines()
    for index, line in enumerate(lines):
        if ROLLBACK_START.match(line):
            return "\n".join(lines[index:]).strip()
    return None


def announced_log(stdout, windows=False):
    """The log the run wrote, as the front end announced it.

    kelvane names it the Windows way; a POSIX host's file has slashes.
    """
    for line in (stdout or "").splitlines():
        match = LOG_LINE.match(line)
        if match:
            path = match.group(1)
            return path if windows else path.replace("\\", "/")
    return None


FRONTEND_MARK = "kelvane-frontend: "
REASON_MARK = "Reason: "


def failure_cause(stdout, stderr):
    """Why a run failed, in the programs' own words: the front end's reports on
    standard error (its warnings aside) and the reasons it showed among
    kelvane's messages, one line each, in their order."""
    causes = []
    for line in (stderr or "").splitlines():
        text = line[len(FRONTEND_MARK):].strip() if line.startswith(FRONTEND_MARK) else ""
        if text and not text.startswith("warning: "):
            causes.append(text)
    for line in (stdout or "").splitlines():
        stripped = line.strip()
        if stripped.startswith(REASON_MARK):
            causes.append(stripped[len(REASON_MARK):])
    return causes


def revisions_text(revisions):
    """Component revisions, one "NAME REVISION" line each, sorted by name."""
    return "".join("%s %s\n" % (name, revisions[name]) for name in sorted(revisions))


def plan_diff(plan, installed):
    """--diff of an installation: each component's revision before the run and
    after it (installed: the run succeeded; otherwise after = before)."""
    before, after = {}, {}
    for component in plan.get("components") or []:
        if not isinstance(component, dict) or "name" not in component:
            continue
        before[component["name"]] = component.get("installed_revision", 0)
        after[component["name"]] = component.get("now_revision", before[component["name"]]) if installed \
            else before[component["name"]]
    where = plan.get("install_dir") or "?"
    return {"before": revisions_text(before), "after": revisions_text(after),
            "before_header": "%s (before)" % where, "after_header": "%s (after)" % where}


def removal_diff(removal, install_dir, removed):
    """--diff of a removal: the revisions of the components it takes back."""
    before, after = {}, {}
    for step in removal.get("components") or []:
        if not isinstance(step, dict) or "component" not in step:
            continue
        before[step["component"]] = step.get("from")
        after[step["component"]] = step.get("to") if removed else step.get("from")
    return {"before": revisions_text(before), "after": revisions_text(after),
            "before_header": "%s (before)" % install_dir, "after_header": "%s (after)" % install_dir}


def tail(text, lines):
    if lines <= 0 or not text:
        return []
    return text.splitlines()[-lines:]


REFUSAL_LINE = re.compile(r"^kelvane-frontend: error: (.+)$")


def refusal_reasons(stderr):
    """What refused a run: the front end's error lines (a staged file that
    does not match its digest, a signature not trusted, ...)."""
    return [m.group(1) for m in (REFUSAL_LINE.match(line) for line in (stderr or "").splitlines()) if m]


def install_outcome(rc, stdout, stderr, plan, log_text, log_lines):
    """Module results of an installation: failed unless the exit code is 0.

    changed is true when files may differ from before: a success, or a
    failure that could not be put back (2).
    """
    result = {
        "rc": rc,
        "outcome": EXIT_OUTCOMES.get(rc, "ended with exit code %d" % rc),
        "plan": plan,
        "rollback": rollback_message(stdout),
        "log_tail": tail(log_text, log_lines),
        "stdout": stdout or "",
        "stderr": stderr or "",
        "changed": rc in (0, 2),
        "failed": rc != 0,
    }
    patch = plan.get("patch") or "the base"
    if rc == 0:
        result["msg"] = "installed " + plan_summary(plan)
    else:
        if rc == EXIT_REFUSED:
            result["refusal"] = refusal_reasons(stderr)
        result["cause"] = result.get("refusal") or failure_cause(stdout, stderr)
        result["msg"] = "the installation of %s %s" % (patch, result["outcome"])
        if result["cause"]:
            result["msg"] += ": " + "; ".join(result["cause"])
        if result["rollback"]:
            result["msg"] += ". " + result["rollback"].splitlines()[0]
    return result


def parse_query(rc, stdout, stderr):
    """kelvane-query --json's document, or KelvaneError."""
    if rc not in (EXIT_SUCCEEDED, EXIT_UNDONE):
        raise KelvaneError("kelvane-query ended with exit code %d: %s" % (rc, _problem_text(stdout, stderr)))
    try:
        document = json.loads(stdout or "")
    except ValueError:
        document = None
    if not isinstance(document, dict) or not isinstance(document.get("products"), list):
        raise KelvaneError("kelvane-query printed no document: %s" % _problem_text(stdout, stderr))
    if rc == EXIT_UNDONE and not document["products"]:
        problems = [e.get("problem") for e in document.get("errors") or [] if isinstance(e, dict)]
        raise KelvaneError("kelvane-query cannot read the installation: %s"
                           % ("; ".join(p for p in problems if p) or _problem_text(stdout, stderr)))
    return document


def find_patch(document, patch):
    """The patch's entry of kelvane-query's document (its first product), or None."""
    for product in document.get("products") or []:
        for entry in product.get("patches") or []:
            if isinstance(entry, dict) and entry.get("name") == patch:
                return entry
    return None


def removal_summary(patch, install_dir, entry):
    removal = entry.get("removal") or {}
    if not removal.get("possible", False):
        return "%s cannot be taken off %s now: %s" % (patch, install_dir, "; ".join(removal.get("problems") or []))
    steps = ["%s %s -> %s" % (c.get("component"), c.get("from"), c.get("to")) for c in removal.get("components") or []]
    text = "%s off %s: %s" % (patch, install_dir, ", ".join(steps) if steps else "only the records change")
    if removal.get("removes_product"):
        text += "; the product goes"
    if removal.get("stop_product"):
        text += "; the product is stopped"
    return text


def removal_outcome(rc, stdout, stderr, patch, install_dir):
    result = {
        "rc": rc,
        "outcome": EXIT_OUTCOMES.get(rc, "ended with exit code %d" % rc),
        "stdout": stdout or "",
        "stderr": stderr or "",
        "changed": rc in (0, 2),
        "failed": rc != 0,
    }
    if rc == 0:
        result["msg"] = "took %s off %s" % (patch, install_dir)
    else:
        result["cause"] = [line[len("kelvane-remove: "):] for line in (stderr or "").splitlines()
                           if line.startswith("kelvane-remove: ")] or [_problem_text(stdout, stderr)]
        result["msg"] = "taking %s off %s %s: %s" % (patch, install_dir, result["outcome"],
                                                     "; ".join(result["cause"]))
    return result


def verify_argv(query, install_dir):
    """kelvane-query --json verify INSTALLDIR"""
    return [query, "--json", "verify", _operand(install_dir)]


def parse_verify(rc, stdout, stderr):
    """kelvane-query verify's document: 0 clean, 6 drift (warnings), 5 no record (nothing to do); or KelvaneError."""
    if rc not in (EXIT_SUCCEEDED, EXIT_WARNINGS, EXIT_NOTHING_TO_DO):
        raise KelvaneError("kelvane-query verify ended with exit code %d: %s" % (rc, _problem_text(stdout, stderr)))
    try:
        document = json.loads(stdout or "")
    except ValueError:
        document = None
    if not isinstance(document, dict) or not isinstance(document.get("files"), list):
        raise KelvaneError("kelvane-query verify printed no document: %s" % _problem_text(stdout, stderr))
    return document


def drift_facts(verification):
    """What a product's facts carry of kelvane-query verify: the count of
    files that differ from what was installed (None without a record) and
    each such file with its codes."""
    drift = verification.get("drift")
    return {
        "drift": drift if isinstance(drift, int) else None,
        "drifted": [{"name": f.get("name"), "codes": f.get("codes"), "component": f.get("component"),
                     "patch": f.get("patch")}
                    for f in verification.get("files") or [] if isinstance(f, dict)],
    }


def facts(document):
    """ansible_facts from kelvane-query --json: per product its patches and revisions."""
    products = []
    names = []
    for product in document.get("products") or []:
        if not isinstance(product, dict):
            continue
        patches = []
        for entry in product.get("patches") or []:
            uses = {u.get("component"): u.get("revision") for u in entry.get("uses") or [] if isinstance(u, dict)}
            removal = entry.get("removal") or {}
            patches.append({"name": entry.get("name"), "components": uses,
                            "removable": bool(removal.get("possible", False))})
            if entry.get("name") not in names:
                names.append(entry.get("name"))
        components = {c.get("name"): c.get("current_revision") for c in product.get("components") or []
                      if isinstance(c, dict)}
        products.append({
            "name": product.get("name"),
            "version": product.get("version"),
            "base": product.get("base"),
            "install_dir": product.get("install_dir"),
            "service": product.get("service"),
            "lock": product.get("lock"),
            "patches": patches,
            "components": components,
            "warnings": list(product.get("warnings") or []),
            "unfinished": product.get("unfinished"),
        })
    return {
        "kelvane_products": products,
        "kelvane_patches": names,
        "kelvane_errors": [e for e in document.get("errors") or [] if isinstance(e, dict)],
        "kelvane_unfinished": unfinished_facts(document),
    }


def unfinished_facts(document):
    """Each unfinished run kelvane-query saw: in a product's installation (its
    journal), or by a record beside the catalog (also one on an installation
    the catalog does not know yet), once per directory."""
    runs, seen = [], set()
    for product in document.get("products") or []:
        if isinstance(product, dict) and product.get("unfinished"):
            runs.append({"install_dir": product.get("install_dir"), "problem": product.get("unfinished")})
            seen.add(product.get("install_dir"))
    for run in document.get("unfinished_runs") or []:
        if isinstance(run, dict) and run.get("install_dir") not in seen:
            runs.append({"install_dir": run.get("install_dir"),
                         "problem": "an unfinished run of %s on %s" % (run.get("tool"), run.get("install_dir"))})
            seen.add(run.get("install_dir"))
    return runs


def gather_facts(run, query, install_dirs):
    """The facts of kelvane_facts and win_kelvane_facts, whatever runs the
    programs: kelvane-query --json for each directory (or once for the
    machine's catalog), then kelvane-query --json verify for each product
    found, in the directory as the host spelt it. run(argv) -> (rc, stdout,
    stderr); an answer that cannot be read raises KelvaneError."""
    merged = {"products": [], "errors": [], "unfinished_runs": []}
    for install_dir in install_dirs or [None]:
        document = parse_query(*run(query_argv(query, install_dir)))
        for key in merged:
            merged[key] += document.get(key) or []
    gathered = facts(merged)
    for product in gathered["kelvane_products"]:
        # Without a directory there is nothing to verify: no drift facts, so
        # the page says "not checked" rather than a count it does not know.
        if isinstance(product.get("install_dir"), str) and product["install_dir"]:
            product.update(drift_facts(parse_verify(*run(verify_argv(query, product["install_dir"])))))
    return gathered


# --- one task, whatever runs the programs ---
#
# run(argv) -> (rc, stdout, stderr) runs a program on the host (the POSIX
# module directly, the Windows action through win_command); read_log(path)
# gives a file's text, or "" when it cannot be read.


def _failed(msg, **more):
    more.update(msg=msg, failed=True, changed=more.get("changed", False))
    return more


def _plan(params, run, windows):
    argv = plan_argv(program(params.get("bin_dir"), "kelvane-frontend", windows), params["spec"],
                     params.get("package"), params.get("install_dir"), params.get("variables"),
                     params.get("trusted_keys"), params.get("allow_unsigned", False))
    rc, out, err = run(argv)
    return parse_plan(rc, out, err)


def apply_present(params, run, read_log, check_mode, windows=False):
    try:
        plan = _plan(params, run, windows)
    except KelvaneError as error:
        return _failed(str(error))
    diff = params.get("diff")
    if plan["already_installed"]:
        result = {"changed": False, "failed": False, "plan": plan, "msg": plan_summary(plan)}
        if diff:
            result["diff"] = plan_diff(plan, False)
        return result
    if check_mode:
        result = {"changed": True, "failed": False, "plan": plan, "msg": "would install " + plan_summary(plan)}
        if diff:
            result["diff"] = plan_diff(plan, True)
        return result
    install_dir = params.get("install_dir") or plan["install_dir"]
    argv = install_argv(program(params.get("bin_dir"), "kelvane-frontend", windows), params["spec"],
                        params.get("package"), install_dir, params.get("variables"), params.get("log_file"),
                        params.get("trusted_keys"), params.get("allow_unsigned", False))
    rc, out, err = run(argv)
    log = params.get("log_file") or announced_log(out, windows)
    result = install_outcome(rc, out, err, plan, read_log(log) if log else "", params.get("log_lines", 20))
    result["log_file"] = log
    result["cmd"] = argv
    if diff:
        result["diff"] = plan_diff(plan, rc == 0)
    return result


def apply_absent(params, run, check_mode, windows=False):
    patch, install_dir = params.get("patch"), params.get("install_dir")
    try:
        if not patch or not install_dir:
            if not params.get("spec"):
                raise KelvaneError("state=absent needs patch and install_dir, or the spec file")
            plan = _plan(params, run, windows)
            patch = patch or plan["patch"]
            install_dir = install_dir or plan["install_dir"]
        if not patch:
            raise KelvaneError("the spec file installs a base, not a patch: give the patch's name")
        argv = query_argv(program(params.get("bin_dir"), "kelvane-query", windows), install_dir)
        rc, out, err = run(argv)
        entry = find_patch(parse_query(rc, out, err), patch)
        if entry is None:
            return {"changed": False, "failed": False, "msg": "%s is not installed in %s" % (patch, install_dir)}
        removal = entry.get("removal") or {}
        if check_mode:
            # kelvane-remove would refuse what the query finds impossible now.
            if not removal.get("possible", False):
                return _failed(removal_summary(patch, install_dir, entry), removal=removal)
            result = {"changed": True, "failed": False, "removal": removal,
                      "msg": "would take " + removal_summary(patch, install_dir, entry)}
            if params.get("diff"):
                result["diff"] = removal_diff(removal, install_dir, True)
            return result
        argv = remove_argv(program(params.get("bin_dir"), "kelvane-remove", windows), install_dir, patch)
    except KelvaneError as error:
        return _failed(str(error))
    rc, out, err = run(argv)
    result = removal_outcome(rc, out, err, patch, install_dir)
    result["removal"] = removal
    result["cmd"] = argv
    if params.get("diff"):
        result["diff"] = removal_diff(removal, install_dir, rc == 0)
    return result


def _recover_first(params, run, windows):
    """With recover: what an unfinished run left in install_dir is finished
    before anything else (kelvane-frontend --recover); its account, or None.
    KelvaneError when that cannot be done."""
    install_dir = params.get("install_dir")
    if not install_dir:
        raise KelvaneError("recover needs install_dir")
    argv = recover_argv(program(params.get("bin_dir"), "kelvane-frontend", windows), install_dir)
    rc, out, err = run(argv)
    if rc != EXIT_SUCCEEDED:
        raise KelvaneError("kelvane-frontend --recover %s ended with exit code %d: %s"
                           % (install_dir, rc, _problem_text(out, err)))
    text = (out or "").strip()
    return None if "nothing to undo" in text else text


def apply(params, run, read_log, check_mode, windows=False):
    """The task's result: the installation or removal, once; failed when it failed.

    An unfinished run in the installation fails the task, naming it, unless
    recover is set: then it is finished first (not in check mode, which
    changes nothing and only says that it would)."""
    try:
        variable_settings(params.get("install_dir"), params.get("variables"))
    except KelvaneError as error:
        return _failed(str(error))
    recovery = None
    if params.get("recover") and not check_mode:
        try:
            recovery = _recover_first(params, run, windows)
        except KelvaneError as error:
            return _failed(str(error))
    if params.get("state", "present") == "absent":
        result = apply_absent(params, run, check_mode, windows)
    elif not params.get("spec"):
        return _failed("state=present needs the spec file")
    else:
        result = apply_present(params, run, read_log, check_mode, windows)
    if recovery:
        result["recovery"] = recovery
        result["changed"] = True
        result["msg"] = recovery + " " + result.get("msg", "")
    if result.get("failed") and UNFINISHED in result.get("msg", ""):
        result["msg"] += (" (the task's recover: true finishes it first)" if not params.get("recover")
                          else " (recover: true finishes it when not in check mode)")
    return result
