# The legs of CI and what each needs before it; .ci/schedule runs them,
# each by $(LEG) NAME, side by side where this allows.
#
# The README's test command comes first once its packages are in. Beside
# it come the other legs' packages, roots and sysroots, and Debian 13's
# check, which needs nothing of this machine's build. Once the suite has
# built build/ and those are in, the rest run in three lines beside the
# check: the package chain on trixie; the rebuilds, then the install; and
# the legs that read build/ as tools/test left it, each writing only
# scratch of its own. The lines are laid out so that they end near one
# another on two cores. The newcomer and the figures run at the program's
# own pace, on little CPU: they go beside the three from their start, and
# not after them, where they would leave a core idle.
LEGS := packages everypackage shell roots sysroots distcheck suite formatting \
	debian crossarm64 binnmu crosss390x package \
	stress sanitized digests crossprogram install newcomer readmefiles figures
.PHONY: all legs $(LEGS)

all: shell distcheck crossarm64 crossprogram install figures

legs:
	@echo $(LEGS)

$(LEGS):
	@$(LEG) $@

everypackage distcheck suite: packages
roots shell: everypackage
sysroots: roots
formatting: suite
debian binnmu stress: formatting sysroots
crossarm64: debian
crosss390x: binnmu
package: crosss390x
sanitized: stress
digests: sanitized
crossprogram: digests
install: package
newcomer: formatting
readmefiles: newcomer
figures: readmefiles
