"""Seeded random programs of the device's operators, run on the CPU and on the device from the same
inputs and compared after every step (tests/python/fuzz_programs.py). A failing program is shrunk
and printed as a standalone script. `make fuzz` runs new seeds for as long as it is given."""

import math

import pytest
import torch

import fuzz_programs as fp
from fuzz_programs import In, New, Program, Res, Step, TList, View, Zero

F32MAX, F64MAX = torch.finfo(torch.float32).max, torch.finfo(torch.float64).max

# Seeds whose programs pass: about 25 seconds on one worker (`make test` runs this file's tests on
# one) with PoCL's program cache warm, and several times that on a clean clone's two cores, where
# this file is the longest of the suite. Any change to the generator changes every seed's program:
# choose them again then (`python3 tests/python/fuzz_programs.py --ci-seeds 25` prints the list;
# `--seed N` runs one).
CI_SEEDS = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23,
            24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39]


@pytest.mark.parametrize("seed", CI_SEEDS)
def test_program_matches_cpu(seed):
    prog = fp.generate(seed)
    failures = fp.run_program(prog)
    if failures:
        small, f = fp.shrink(prog, failures[0], seconds=30)
        pytest.fail(f"seed {seed}: {f.op}: {f.kind}: {f.message}\n\n{fp.repro(small, f)}")


def test_generator_reaches_every_registered_overload():
    """Each overload of the operator list (but the ones the tester cannot compare) gets a step with
    operands the generator built for it."""
    missing = []
    for i, name in enumerate(fp.registered()):
        g = fp.Gen(i)
        for _ in range(30):
            g.add_step(name)
            if g.prog.steps:
                break
        if not g.prog.steps:
            missing.append(name)
    assert not missing


def test_every_allowed_deviation_quotes_the_readme():
    """The allow-list passes over only what the README documents: each entry's text stands in
    README.md ("..." for words left out, line breaks as spaces)."""
    import os
    import re
    readme = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")
    with open(readme) as f:
        text = " ".join(f.read().split())
    for name, _, line in fp.ALLOWED:
        pattern = ".*?".join(re.escape(" ".join(part.split())) for part in line.split("..."))
        assert re.search(pattern, text), name


# The factors of an addmm_ whose products cancel a self of 1e7 to 0.5.
_ADDMM_CANCEL_MAT1 = torch.tensor([
    [2358.958373329247, 2218.3086772906536, -667.5946550308433, 354.82634275328115,
     839.8680691567865, -318.7142911051038, 582.4442524488721, -476.2275406245608,
     568.6530111142722, -519.4216957777098, -2.6441199964882967, 1893.7754476193857,
     -757.0657944900107, 1699.930209351243, 897.4402327359625, -485.02653067667165,
     1290.4276156947503],
    [103.22746676502044, -503.7296129443223, 291.7988719433657, 620.688891245189,
     -1469.781918290605, -504.87677672635476, -535.3864482830419, -1542.321580125063,
     158.2656945575688, -216.3631380684852, 1.0, -212.36218726099403, -1592.7049557201408,
     1169.097957175432, 738.0873914986646, 89.73161223920852, 1307.0205525401066],
    [864.8076511150431, -552.4351448679764, 1342.7570665384633, 709.1835587796635,
     -583.0007338959931, 2773.813904895957, 1098.5473661379976, -201.30447209466843,
     -799.7078382334881, 869.2968157382376, -248.05606440390815, -193.39451850015814,
     99.086060883332, -1976.8289113343126, -720.4813355464595, 479.73857073924387,
     948.2445827218122]], dtype=torch.float64)
_ADDMM_CANCEL_MAT2 = torch.tensor([
    [417.5497970731786], [-817.1840795027622], [-1061.9103557242877], [-1143.7158572394646],
    [-673.3073117224031], [-291.38024284571304], [-815.5200665693594], [747.0613508037183],
    [-1004.1102873381856], [543.6781145761786], [-1374.625360602899], [-1250.3068532286647],
    [1236.488838747441], [137.35305068396227], [-264.8119884270147], [-474.41265120940204],
    [-26.1740669267261]], dtype=torch.float64)


def _ln64_infinite_bias_below_the_mean():
    x = torch.linspace(-1, 25, 1000, dtype=torch.float64)
    x[[22, 374]], x[[867, 999]] = 1e30, -1e30
    w, b = torch.ones(1000, dtype=torch.float64), torch.zeros(1000, dtype=torch.float64)
    w[300] = b[300] = -math.inf  # x[300] is 6.8
    return _prog([(x.expand(3, 1000).contiguous(), "C", False), (w, "C", False),
                  (b, "C", False)],
                 [Step("native_layer_norm", (In(0), [1000], In(1), In(2), 0.0))])


def _prog(inputs, steps, grad=()):
    for n, st in enumerate(steps):
        st.n = n
    return Program(0, inputs, steps, list(grad))


# Layer norm's second derivative in float: the sum of a normalised row is rounding noise (about
# 1e-7), which an output gradient near float's limit turns into gradients of 1e27 that the CPU, the
# device and the float64 computation each give differently.
_LN_NOISE = [
    (torch.tensor([-3.4028234663852886e+38, 0.42543700337409973, 1.1754943508222875e-38,
                   -0.3338550925254822, -0.02857428789138794, -0.7653583288192749,
                   1.1754943508222875e-38, -1.2338154315948486]), "C", True),
    (torch.tensor([0.40234458446502686, 1.0385624170303345, -1.833376407623291, 2.2865281105041504,
                   -0.5875394344329834, 0.6086806058883667, 0.07285422831773758,
                   0.26468464732170105]), "C", True),
    (torch.tensor([0.28159230947494507]), "C", False), (torch.tensor([0.8950198888778687]), "C", False),
    (torch.tensor([0.0022363311145454645, 0.001385430688969791, -0.0009021909791044891,
                   -0.0001093965329346247, 0.0004834928549826145, 0.0006955695571377873,
                   88.80000305175781, 0.001419487758539617]), "C", True)]
_LN_NOISE_STEPS = lambda: [Step("native_layer_norm_backward",  # noqa: E731
                                (In(0), In(1), [8], In(2), In(3), In(4), None,
                                 [True, False, False]))]


# Layer norm over rows of two: each normalised row is +-1 whatever x, so the input's gradient is
# the rounding noise of the operator's cancelling terms (rstd * weight), different on the CPU, the
# device and the wider chain alike.
def _ln_rows_of_two(dtype, x, w, b, eps, w_grad):
    return _prog([(torch.tensor(x, dtype=dtype), "C", True), (torch.tensor(w, dtype=dtype), "C",
                                                              w_grad),
                  (torch.tensor(b, dtype=dtype), "C", True)],
                 [Step("native_layer_norm", (In(0), [2], In(1), In(2), eps))], [Res(0, 0)])


_LN_TWO_64 = lambda: _ln_rows_of_two(  # noqa: E731
    torch.float64, [[[2.2943073053555185, 0.10603742071721003]],
                    [[0.19514268843615448, -1.293219277463873]], [[0.5, -0.6764359157447533]],
                    [[-0.41995674873891664, 88.8]], [[-1.2193877488032663, -0.4534927824336921]],
                    [[0.44751036082795836, -0.6027418857506524]],
                    [[-0.02310227613810957, 0.34875872866457425]],
                    [[1.2153625806070332, 0.33320481221184894]]],
    [7.134650212010114, 10000.0], [795.3262178198463, -2303.679285066593], 0.0, True)
_LN_TWO_32 = lambda: _ln_rows_of_two(  # noqa: E731
    torch.float32, torch.tensor([[[-0.7942867875099182, -1.7704823017120361], [0.2729758024215698, 0.7613959908485413], [0.40324848890304565, 0.8626371622085571]], [[0.32780900597572327, 0.1298774778842926], [0.4478907883167267, 0.9001143574714661], [-0.6363949775695801, -1.1576623916625977]], [[-1.1098167896270752, -0.4561882019042969], [0.44280052185058594, -0.7595221400260925], [-1.2350457906723022, 1.149101734161377]], [[0.11310285329818726, -0.6100003719329834], [-2.0265116691589355, -1.2195302248001099], [1.6739721298217773, -0.012637950479984283]], [[0.8585227727890015, -0.7648950219154358], [-0.8008937835693359, 0.18872113525867462], [-1.1265063285827637, -0.07340984046459198]], [[-0.9791789650917053, 0.3122434616088867], [-2.5698888301849365, -1.97321617603302], [1.1537201404571533, 1.2639546394348145]], [[-0.5373188257217407, -0.14193059504032135], [-1.536134958267212, 0.1642315834760666], [0.8468698859214783, -1.3285424709320068]], [[-0.5429356098175049, 0.5676382184028625], [0.662682294845581, 710.0], [0.1047421470284462, -0.8094223737716675]]], dtype=torch.float32),
    [-1251.8157958984375, 1431.171875], [-0.9329538345336914, 0.8936877846717834], 1e-12, False)


# Batch norm's second derivative in float where the CPU's sum of terms of 3e32 cancels to an
# exact 0 and the float64 chain's to 2.4e23: the device's rounding noise is of the order of
# float's rounding of those terms.
_BN_NOISE = [
    (torch.tensor([[[[-244.83677673339844, -253.4744110107422, 1.0000000150474662e+30,
                      1883.1566162109375, 535.0352172851562, -184.8320770263672, -389.4775390625],
                     [172.96546936035156, 638.3583374023438, 376.6133117675781, 508.0972900390625,
                      -587.365478515625, 824.5131225585938, -1734.4830322265625]]]]), "C", False),
    (torch.tensor([[[[-0.0008148702327162027, 0.000213743798667565, 0.002521123504266143,
                      -0.0004778190632350743, 0.0009962720796465874, 0.0023584074806421995,
                      -0.00045940993004478514],
                     [0.0005936467205174267, -0.00134419952519238, 0.0011588896159082651,
                      -0.0010373616823926568, 0.00042201270116493106, 9.55347204580903e-05,
                      0.00039723695954307914]]]]), "C", True),
    (torch.tensor([-1.1754943508222875e-38]), "C", True), (torch.tensor([0.0003302290861029178]),
                                                           "C", False),
    (torch.tensor([298.1835632324219]), "C", False)]
_BN_NOISE_STEPS = lambda: [Step("native_batch_norm_backward",  # noqa: E731
                                (In(0), In(1), In(2), None, None, In(3), In(4), True, 1e-5,
                                 [True, True, True]))]


# float64 layer norm of a row whose variance leaves the range (the CPU's rstd 0): the CPU's
# gradient sums the row past the range too, and gives 0 times infinity, NaN
_LN64_PAST = lambda: _prog(  # noqa: E731
    [(torch.tensor([[F64MAX, F64MAX / 2] + [1.0] * 31, [math.sin(k) for k in range(33)]],
                   dtype=torch.float64), "C", True),
     (torch.linspace(-1.0, 2.0, 33, dtype=torch.float64), "C", False)],
    [Step("native_layer_norm", (In(0), [33], In(1), None, 1e-5))], [Res(0, 0)])


# float32 layer norm of rows whose variance leaves float's range (the CPU's rstd 0, so NaN at an
# infinite weight), whose terms of 1e30 cancel: float64's sum loses the rest of the first row
# (the sign of x - mean of its reference flips), and the sign of the second row's is within the
# rounding of FLT_MAX's sum
# float32 layer norm backward of a row of two whose input gradient cancels terms of 1.5e6 to 9.68:
# the CPU's order gives 9.6875, the device's within the rounding of its terms (ulp 0.125)
_LN_CANCEL = lambda: _prog(  # noqa: E731
    [(torch.tensor([[1017.5547485351562, 1233.743896484375]]), "C", False),
     (torch.tensor([[0.98106849193573, -1.1116950511932373]]), "C", False),
     (torch.tensor([[-0.06531322002410889]]), "C", False),
     (torch.tensor([[0.9556697010993958]]), "C", False),
     (torch.tensor([1579.122314453125, -449.2764892578125]), "C", False),
     (torch.tensor([-0.1908324658870697, 0.8923810720443726]), "C", False)],
    [Step("native_layer_norm_backward", (In(0), In(1), [2], In(2), In(3), In(4), In(5),
                                         [True, False, True]))])


# float64 layer norm's second derivative: the input gradient of the sum of dx is 0 but for
# rounding noise (1e-11 of terms of 1e4), of either sign on either side
def _ln64_noise():
    g = torch.Generator().manual_seed(0)
    x = torch.randn(2, 33, generator=g, dtype=torch.float64)
    dy = torch.randn(2, 33, generator=g, dtype=torch.float64) * 1e4
    _, mean, rstd = torch.native_layer_norm(x, [33], None, None, 1e-5)
    w = torch.randn(33, generator=g, dtype=torch.float64) * 10
    return _prog([(x, "C", True), (dy, "C", True), (mean, "C", False), (rstd, "C", False),
                  (w, "C", True)],
                 [Step("native_layer_norm_backward", (In(1), In(0), [33], In(2), In(3), In(4),
                                                      None, [True, False, False]))], [Res(0, 0)])


# ... beside a gelu_backward of a float gradient and a 0-dim float input: the chain's float64
# reference runs it too, on the gradient widened (the CPU refuses the step once the input is spread
# to the gradient's shape)
def _ln64_past_beside_gelu_backward():
    p = _LN64_PAST()
    inputs = p.inputs + [(torch.linspace(-3, 2, 10), "C", True)]
    step = Step("gelu_backward", (In(2), Zero(100.0, torch.float32, True)))
    return _prog(inputs, p.steps + [step], [Res(0, 0), Res(1)])


# the tanh form in float64 below 0, where 1 + tanh(u) cancels: the CPU's scalar loop gives an ulp
# of 1 (times x / 2) where its vector body and the device give 0 and the value is half of it
_GELU_TANH64 = lambda: _prog(  # noqa: E731
    [(torch.tensor([-7.197041429207908, 15.6, -5.4], dtype=torch.float64), "C", False)],
    [Step("gelu", (In(0),), (("approximate", "tanh"),))])
# ... and its derivative, where 1 + tanh(u) and 1 - tanh(u)^2 cancel: the CPU and the device each
# 1e-14 off the exact value, apart
_GELU_TANH64_BACKWARD = lambda: _prog(  # noqa: E731
    [(torch.full((3,), -0.0003638158404163393, dtype=torch.float64), "C", False),
     (torch.full((3,), -2.9379515647888184), "C", False)],
    [Step("gelu_backward", (In(0), In(1)), (("approximate", "tanh"),))])
# ... and the custom operator of that form, where the derivative is below an ulp of its terms
# (x = -7.2: the exact value -1.0e-15, the CPU's float64 -1.5e-15, the device's 0, the ulp 1.5e-15)
_FAST_GELU64_BACKWARD = lambda: _prog(  # noqa: E731
    [(torch.tensor([0.2989474122648238, -1.2302378759922148, 0.6473787059076629],
                   dtype=torch.float64), "C", False),
     (torch.tensor([-7.174727177132132, -1.3, 0.8], dtype=torch.float64), "C", False)],
    [Step("fast_gelu_backward", (In(0), In(1)))])
# ... and the exact form's, whose 0.5 (1 + erf) cancels below 0 (1e-13 of the result at -4)
_GELU64_BACKWARD = lambda: _prog(  # noqa: E731
    [(torch.tensor([1.0671299573384845, 0.8732126873191932, -1e30], dtype=torch.float64), "C",
      False),
     (torch.tensor([-4.153693455952671, -2.247965667687833, -5.35269277873367],
                   dtype=torch.float64), "C", False)],
    [Step("gelu_backward", (In(0), In(1)))])


# float64 layer norm's second derivative beside a row of two -DBL_MAX among zeros (the CPU's rstd 0):
# the row sum of x - mean runs past the range in the CPU's order (31 terms of 1e307 first) though
# its exact value is finite, so the CPU's gradient is 0 times infinity, NaN; the device's is 0
def _ln64_double_past():
    x = torch.zeros(2, 33, dtype=torch.float64)
    x[0] = torch.linspace(-1.0, 1.0, 33, dtype=torch.float64)
    x[1, 18] = x[1, 27] = -F64MAX
    _, mean, rstd = torch.native_layer_norm(x, [33], None, None, 1e-5)
    dy = torch.linspace(-2.0, 1.5, 66, dtype=torch.float64).reshape(2, 33)
    w = torch.linspace(0.5, -1.25, 33, dtype=torch.float64)
    return _prog([(x, "C", True), (dy, "C", True), (mean, "C", False), (rstd, "C", False),
                  (w, "C", True)],
                 [Step("native_layer_norm_backward", (In(1), In(0), [33], In(2), In(3), In(4),
                                                      None, [True, False, False]))], [Res(0, 0)])


# float64 cosh's gradient at 710: the CPU's vector body gives sinh(710) as inf (its scalar tail,
# and the C library, 1.117e308)
_COSH64_EDGE = lambda: _prog(  # noqa: E731
    [(torch.tensor([710.0, -1.5, 0.25, 3.0] * 8, dtype=torch.float64), "C", True)],
    [Step("cosh", (In(0),))], [Res(0)])


# batch norm's weight gradient in eval mode over a channel whose terms of 1e30 cancel: the CPU's
# 0, the device's -16.0, the exact sum -19.2 (x - mean rounds the mean away at 1e30)
_BN_EVAL_CANCEL = lambda: _prog(  # noqa: E731
    [(torch.tensor([[[[0.720476508140564, -0.1290685087442398, 2.0],
                      [1.0655220746994019, -2.545842170715332, 0.1796109974384308]],
                     [[0.9350863099098206, -0.8197282552719116, -1.5334495306015015],
                      [1e30, 0.14978249371051788, -1.0759844779968262]]],
                    [[[-1.2151896953582764, 0.9699715375900269, 0.28824666142463684],
                      [-0.909670889377594, 1.01325261592865, 0.8490487933158875]],
                     [[0.33011966943740845, 1.3095595836639404, -0.017759930342435837],
                      [1.8092738389968872, -1.0, -1e30]]]]), "C", False),
     (torch.tensor([0.75, -1.25]), "C", True), (torch.tensor([0.1, -0.2]), "C", False),
     (torch.tensor([1.25, 1.4468271732330322]), "C", False),
     (torch.tensor([0.66, 0.81]), "C", False)],
    [Step("_native_batch_norm_legit", (In(0), In(1), In(2), In(3), In(4), False, 0.1, 1e-3))],
    [Res(0, 0)])


def _bn_eval_cancel_beside_inf():
    """_BN_EVAL_CANCEL with -inf in its other channel: the cancelling channel's exact sums beside
    the float64 operator's gradient of the channel holding -inf."""
    prog = _BN_EVAL_CANCEL()
    x = prog.inputs[0][0].clone()
    x[1, 0, 0, 0] = -math.inf
    prog.inputs[0] = (x, *prog.inputs[0][1:])
    return prog


# float64 batch norm in training of terms that cancel: the CPU sums a contiguous channel in order
# (1e30 + 710 - 1e30 rounds 710 away: mean 0.5) and a strided one as torch.mean does, the device
# and the exact mean keep it (147.92)
_BN64_CANCEL = lambda: _prog(  # noqa: E731
    [(torch.tensor([[27.1, 0.5], [1e30, 1.0], [710.0, 2.0], [-1e30, -1.5], [2.5, 0.25]],
                   dtype=torch.float64), "C", False),
     (torch.tensor([1.08, -0.54], dtype=torch.float64), "C", False),
     (torch.tensor([1.21, 0.98], dtype=torch.float64), "C", False)],
    [Step("_native_batch_norm_legit", (In(0), None, None, In(1), In(2), True, 0.1, 1e-5))])

# float batch norm in training of a variance past float's range at an infinite weight and bias:
# the CPU's invstd 0 makes every output NaN, where x - mean < 0 (at -FLT_MAX) gives -inf
_BN_PAST_INF_WEIGHT = lambda: _prog(  # noqa: E731
    [(torch.tensor([[-F32MAX, 0.5], [-F32MAX, 1.0], [0.17, 2.0], [-1e30, -1.5], [88.8, 0.25],
                    [-0.67, 3.0]]), "C", False),
     (torch.tensor([math.inf, 1.5]), "C", False), (torch.tensor([-math.inf, 0.5]), "C", False)],
    [Step("native_batch_norm", (In(0), In(1), In(2), None, None, True, 0.0, 1e-3))])




# float batch norm backward at a weight of 1e30, differentiated again: the channel's sum of
# x - mean is rounding noise (the float64 sum with the saved mean as given is about 1e-8; float's
# orders give 1e-7 of either sign), which the weight carries past float's range: infinities whose
# sign is the rounding's (the CPU's and the device's differ), as the float64 chain's noise shows.
_BN_SECOND_PAST = lambda: _prog(  # noqa: E731
    [(torch.tensor([[[-0.0009658980998210609, -0.0010216542286798358, -1.0000000150474662e+30,
                      -0.00023628353665117174]],
                    [[-0.0006698551587760448, 0.0013487765099853277, 0.00020061768009327352,
                      0.0009376609814353287]],
                    [[0.0026253366377204657, 0.0022469363175332546, 0.0012855760287493467,
                      -0.0006071557872928679]]]), "C", False),
     (torch.tensor([[[-0.39250582456588745, -1.015686273574829, -0.040768012404441833,
                      0.3190915286540985]],
                    [[-0.6781241297721863, -1.1853405237197876, -0.273359090089798,
                      -0.14730332791805267]],
                    [[-0.6233629584312439, -2.3125007152557373, 0.6312183737754822,
                      -0.7427284121513367]]]), "C", True),
     (torch.tensor([1e30]), "C", False), (torch.tensor([-0.5384474396705627]), "C", False),
     (torch.tensor([1.3631641864776611]), "C", False)],
    [Step("native_batch_norm_backward", (In(0), In(1), In(2), None, None, In(3), In(4), True,
                                         1e-5, [True, True, True]))], [Res(0, 0)])

# float batch norm out= of one element per channel: x - mean is exactly 0, the output the bias;
# the CPU's fused form leaves a residue of x * invstd (0.0096 of 5.93)
_BN_ONE_ELEMENT = lambda: _prog(  # noqa: E731
    [(torch.tensor([[-888.6201171875]]), "C", False), (torch.tensor([5.928991794586182]), "C",
                                                         False),
     (torch.tensor([0.548241913318634]), "C", False),
     (torch.tensor([0.637548565864563]), "C", False)],
    [Step("native_batch_norm.out", (In(0), None, In(1), In(2), In(3), True, 1.0, 1e-5),
          (("out", New((2, 1), torch.float32, 7, (("step", (0, 2)),))),
           ("save_mean", New((1,), torch.float32, 7)),
           ("save_invstd", New((1,), torch.float32, 7))))])


def _bn_shared_invstd(layout):
    """float batch norm out= whose save_invstd is expanded (its channels share one location): the
    CPU's threads leave any channel's value there, and compute the output from it (for a
    transposed input, with the stale save_mean); the device the last channel's, and the output of
    each channel's own."""
    return _prog(
        [(torch.tensor([[12.318232536315918, -6.958624839782715, -4.975582122802734],
                        [-3.7671613693237305, -7.617709159851074, -5.881476879119873]]), layout,
          False),
         (torch.tensor([1.0201667547225952, 1.1368203163146973, 1.19952392578125]), "C", False),
         (torch.tensor([0.9386942982673645, 1.0516765117645264, 1.4178566932678223]), "C",
          False)],
        [Step("native_batch_norm.out", (In(0), None, None, In(1), In(2), True, 1.0, 1e-5),
              (("out", New((2, 3), torch.float32, 7)),
               ("save_mean", New((3,), torch.float32, 7)),
               ("save_invstd", New((1,), torch.float32, 0, (("expand", ((3,),)),)))))])


# float64 layer norm backward without a weight: the CPU's bias gradient sums a column past the
# range in its order (inf, then inf - inf) where the exact sums are DBL_MAX and -inf
def _ln64_bias_past():
    dy = torch.tensor([[F64MAX, F64MAX], [F64MAX, F64MAX], [-F64MAX, -math.inf]],
                      dtype=torch.float64)
    x = torch.tensor([[0.5, -1.0], [2.0, 3.0], [1.0, -0.25]], dtype=torch.float64)
    _, mean, rstd = torch.native_layer_norm(x, [2], None, None, 1e-5)
    return _prog([(t, "C", False) for t in (dy, x, mean, rstd, torch.zeros(2, dtype=torch.float64))],
                 [Step("native_layer_norm_backward", (In(0), In(1), [2], In(2), In(3), None, In(4),
                                                      [True, False, True]))])


def _ln_inf_weight():
    w = torch.ones(33)
    w[0], w[2], w[3] = -math.inf, math.inf, math.inf
    return _prog([(torch.tensor([[0.5, 10.0, 20.0, 1e30] + [30.0] * 28 + [-1e30],
                                 [0.0, F32MAX, 0.7, -1e30] + [1.5] * 28 + [-F32MAX]]), "C", False),
                  (w, "C", False)],
                 [Step("native_layer_norm", (In(0), [33], In(1), None, 0.0))])


_CL = torch.arange(24, dtype=torch.float32).reshape(4, 3, 2, 1) - 11.5


def _mm_rows():
    a = torch.linspace(-2, 2, 16 * 8).reshape(16, 8)
    a[15] = torch.tensor([2.19, -124.2, 1114.9, -1e30, 1034.6, 756.2, 3.4028e38, -1019.7])
    return a


# addmm of one row whose terms pass float's range with both signs (column-major mat2): the CPU's
# NaN for the row alone, its inf (the infinity met first) for the row inside two.
_ADDMM_ROW = [(torch.zeros(1, 16), "C", False), (torch.full((1, 3), -F32MAX), "C", False),
              (torch.tensor([[-1e3] * 16, [1.0] * 16, [1e3] * 16]), "T", False)]
_ADDMM_ROW_STEPS = [Step("addmm", (In(0), In(1), In(2)), (("beta", 0.5), ("alpha", 1.5)))]


# One row whose terms pass float's range with both signs (FLT_MAX times 2 and times -4; column 1
# times 2 and 3 only), column-major mat2: the CPU's NaN for the row alone, its first infinity for
# the row inside two of a contiguous mat2.
def _mm_both_signs():
    b = torch.zeros(64, 16)
    b[62], b[63] = 2.0, -4.0
    b[63, 1] = 3.0
    return [(torch.cat([torch.zeros(1, 62), torch.full((1, 2), F32MAX)], 1), "C", False),
            (b, "T", False)]


_MM_BOTH_SIGNS_OUT = [Step("mm.out", (In(0), In(1)), (("out", New((1, 16), torch.float32, 7)),))]
# The same of rows against a single column, in place: the CPU's NaN for the column alone, its
# first infinity for the column inside two.
_ADDMM_COLUMN = [(torch.zeros(17, 1), "C", False),
                 (torch.cat([torch.zeros(17, 6), torch.full((17, 2), F32MAX)], 1), "C", False),
                 (torch.tensor([[0.0]] * 6 + [[2.0], [-4.0]]), "C", False)]
_ADDMM_COLUMN_STEPS = [Step("addmm_", (In(0), In(1), In(2)))]


def _conv_mixed_input():
    x = torch.zeros(1, 2, 3, 4, dtype=torch.float64)
    x.view(-1)[:2] = torch.tensor([2.0, -2.0])
    return x


_CONV_MIXED = [(torch.full((1, 1, 3, 4), F64MAX, dtype=torch.float64), "C", False),
               (_conv_mixed_input(), "C", False), (torch.ones(1, 2, 1, 1, dtype=torch.float64), "C",
                                                    False)]
_CONV_MIXED_STEPS = [Step("convolution_backward_overrideable",
                          (In(0), In(1), In(2), [1, 1], [0, 0], [1, 1], False, [0, 0], 1,
                           [False, True, False]))]


# A float64 convolution's weight gradient in a chain, whose terms of 1e30 cancel beside terms of
# 1e4: the CPU's order keeps these (10799.9), the device's tree loses them to the 1e30 (1372.7).
def _conv_grad_cancel():
    x = torch.zeros(2, 1, 5, 5, dtype=torch.float64)
    x[0, 0, 1::2, 1::2] = torch.tensor([[10000.0, -410.79], [-230.52, 538.67]],
                                       dtype=torch.float64)
    x[1, 0, 1::2, 1::2] = torch.tensor([[-1e30, -470.11], [1e30, 1372.67]], dtype=torch.float64)
    return _prog([(x, "C", True), (torch.tensor([[[[6.38], [-1.42]]], [[[-17.66], [-12.08]]]],
                                                dtype=torch.float64), "C", True)],
                 [Step("convolution_overrideable", (In(0), In(1), None, [2, 2], [1, 1], [2, 1],
                                                    False, [0, 0], 1))], [Res(0)])


# A float convolution of products past the range with both signs whose sum is finite: the CPU's
# order keeps it finite here, and gives -inf for the same values in the order -0.9, 0.8, 0.7.
_CONV_ORDER = [(torch.tensor([0.8, 0.7, -0.9]).view(1, 1, 3, 1), "C", False),
               (torch.full((1, 1, 3, 1), -F32MAX), "C", False)]
_CONV_ORDER_STEPS = [Step("convolution_overrideable",
                          (In(0), In(1), None, [1, 1], [0, 0], [1, 1], False, [0, 0], 1))]
# A float64 weight gradient whose terms (about 1e33) cancel: its rounding noise, 0 on the CPU for
# contiguous operands, is 3e16 on the device (and on the CPU for others laid out channels_last).
_CONV_NOISE = [(torch.tensor([-0.4, 1e30, 0.12, -0.57, 0.37, -0.89, -1e30, 0.37, 1.46],
                             dtype=torch.float64).view(1, 1, 3, 3), "C", False),
               (torch.full((1, 1, 3, 3), -596.1416374619934, dtype=torch.float64), "C", False),
               (torch.ones(1, 1, 1, 1, dtype=torch.float64), "C", False)]
_CONV_NOISE_STEPS = [Step("convolution_backward_overrideable",
                          (In(0), In(1), In(2), [1, 1], [0, 0], [1, 1], False, [0, 0], 1,
                           [False, True, False]))]


# float64 gradients whose terms of 0.9, 0.8 and -0.9 times DBL_MAX sum to 0.8 DBL_MAX: the CPU's
# weight gradient adds the two positive ones first (inf) in the order 0.9, -0.9, 0.8, its bias
# gradient in the order 0.9, 0.8, -0.9, where other orders (the device's; the CPU's own
# (go * x).sum() for the weight gradient) stay finite.
def _conv_past_range(go, x, mask):
    col = lambda v: torch.tensor(v, dtype=torch.float64).view(1, 1, 3, 1)  # noqa: E731
    return _prog([(col(go), "C", False), (col(x), "C", False),
                  (torch.ones(1, 1, 1, 1, dtype=torch.float64), "C", False)],
                 [Step("convolution_backward_overrideable",
                       (In(0), In(1), In(2), [1, 1], [0, 0], [1, 1], False, [0, 0], 1, mask))])


def _conv_weight_past():
    return _conv_past_range([0.9, -0.9, 0.8], [F64MAX] * 3, [False, True, False])


def _conv_bias_past():
    return _conv_past_range([0.9 * F64MAX, 0.8 * F64MAX, -0.9 * F64MAX], [1.0] * 3,
                            [False, False, True])


def _addmm_alpha_in_the_terms():
    """addmm of rows of -FLT_MAX with alpha 0.5: the exact value is -1.5e40 (-inf), which the
    CPU's addmm gives; its product of the scaled mat2 (the device's way: alpha into each term)
    sums 0.5 * -FLT_MAX * [1.4, 0.57, -0.95, -1.58, -1.79, 0.62, 88.8, 0.25] past the range
    upwards first (+inf)."""
    mat2 = torch.ones(8, 16)
    mat2[:, 15] = torch.tensor([1.4007047414779663, 0.5710760354995728, -0.954630434513092,
                                -1.5796468257904053, -1.7854746580123901, 0.6153503060340881,
                                88.80000305175781, 0.2490212470293045])
    return _prog([(torch.full((2, 1), 710.0), "C", False), (torch.full((2, 8), -F32MAX), "C", False),
                  (mat2, "C", False)],
                 [Step("addmm", (In(0), In(1), In(2)), (("beta", 0), ("alpha", 0.5)))])


def _INT_PROD_HALF():
    return _prog([(torch.arange(1000), "C", False)],
                 [Step("prod.int_out", (In(0), 0, True), (("out", New((1,), torch.float16, 7)),))])


def _conv_cancel_beside_1e30():
    """A float weight gradient of 16e30 + 1e60 - 1e60: the CPU's float sum passes the range, its
    float64 one loses the first term to the second (0); the exact sum is 16e30."""
    return _prog([(torch.full((1, 1, 1, 3), 1e30), "C", False),
                  (torch.tensor([16.0, 1e30, -1e30]).view(1, 1, 1, 3), "C", False),
                  (torch.ones(1, 1, 1, 1), "C", False)],
                 [Step("convolution_backward_overrideable",
                       (In(0), In(1), In(2), [1, 1], [0, 0], [1, 1], False, [0, 0], 1,
                        [False, True, False]))])


def _bn_eval_sum_order():
    """Eval-mode batch norm's weight gradient of a channel holding 1e30 and -1e30 beside 34
    values of about 1: the exact sum -64.9; the CPU's float sum keeps most of the small values
    (-62.4), the device's order fewer (-52.2), both within an ulp of the 1e30 terms."""
    x = torch.tensor([
        -1.7408413887023926, -1.3992156982421875, -1.4970359802246094, -0.8046609163284302, 2.0,
        -1.3921639919281006, -0.7548019886016846, 2.0, -0.2923598885536194, 0.455973356962204,
        0.3283090591430664, -1.8688856363296509, 0.4545519948005676, -1.2302696704864502,
        0.9055602550506592, -1.106629490852356, -1.122475266456604, -0.5442731976509094,
        1.10883367061615, 0.011442326940596104, -1.2248233556747437, -0.5944231748580933,
        0.9885150194168091, -1.605860948562622, 0.8227964639663696, 1.1491388082504272,
        -1.4013971090316772, -1.363267421722412, -1e30, -0.7179912328720093,
        -0.4476858675479889, 0.07362788915634155, 1e30, -0.9104200601577759,
        -1.4250104427337646, -1.8408012390136719]).view(4, 1, 3, 3)
    return _prog([(x, "C", False), (torch.tensor([-0.00031432401738129556]), "C", True),
                  (torch.tensor([0.9215339422225952]), "C", False),
                  (torch.tensor([0.5510575771331787]), "C", False)],
                 [Step("_native_batch_norm_legit",
                       (In(0), In(1), None, In(2), In(3), False, 1.0, 0.0))],
                 [Res(0, 0)])


def _conv64_transposed_dbl_max():
    """A float64 transposed convolution's weight gradient over a row holding -DBL_MAX and DBL_MAX
    beside -1e30 and small values: the CPU's float64 sum keeps none of them (0), the device's
    order keeps its last term (-8.9), the exact sum is -1e30; all within an ulp of the terms."""
    f64 = torch.float64
    x = torch.tensor([[-3.738641597251017, -F64MAX, -9.989404517111234, -8.805674729589994, 0.0,
                       1.0, -5.887002146006112, -2.6102774008710705],
                      [12.69616558350733, 2.0, 16.364853381268258, -1e30, 17.87926557525963,
                       6.88540178165363, F64MAX, -8.895845417906179]], dtype=f64).view(2, 1, 1, 8)
    return _prog([(x, "C", False), (torch.tensor([[0.5, -1.5], [2.0, 0.25]], dtype=f64)
                                    .view(1, 1, 2, 2), "C", True)],
                 [Step("convolution_overrideable",
                       (In(0), In(1), None, [2, 2], [1, 0], [1, 1], True, [1, 1], 1))],
                 [Res(0)])


def _conv64_weight_gradient_past_the_range_beside_inf():
    """A float64 weight gradient through autograd whose terms hold an infinity beside two of
    -DBL_MAX: the exact sum is the infinity (the device's), the CPU's order makes NaN of it."""
    x = torch.tensor([[[[math.inf, 1.0, 2.0]]], [[[-F64MAX, -F64MAX, 0.5]]]], dtype=torch.float64)
    return _prog([(x, "C", False), (torch.tensor([[[[0.5]]]], dtype=torch.float64), "C", True)],
                 [Step("convolution_overrideable",
                       (In(0), In(1), None, [1, 1], [0, 0], [1, 1], False, [0, 0], 1))],
                 [Res(0)])


def _bn_eval_strided_weight():
    """Eval-mode batch norm's input gradient through a weight laid out with a step, beside an
    infinite input: the CPU's kernel reads the weight as if it were contiguous (0 for the second
    channel's -2, from the storage between), the device and the exact gradient take -2 (-1.65)."""
    return _prog([(torch.tensor([[[0.5], [math.inf]]]), "C", True),
                  (torch.tensor([-1.0, -2.0]), "step", False),
                  (torch.tensor([1.39, 0.85]), "C", False), (torch.tensor([0.96, 1.468]), "C", False)],
                 [Step("_native_batch_norm_legit",
                       (In(0), In(1), None, In(2), In(3), False, 0.1, 1e-3))],
                 [Res(0, 0)])


def _conv_parts_past_the_range_beside_nan_in_the_padding():
    """A dilated float weight gradient, whose windows the device sums in parts beside the padding
    the CPU leaves out: the first tap's parts are 4 * FLT_MAX and -4 * FLT_MAX (the device's NaN,
    an order of their sum), and a NaN output gradient meets that tap only in the padding."""
    m = torch.finfo(torch.float32).max
    grad = torch.full((2, 1, 1, 3), 2.0)
    grad[1, 0, 0, 0] = math.nan
    return _prog([(grad, "C", False),
                  (torch.tensor([m, -m, 0.0]).repeat(2, 1).view(2, 1, 1, 3), "C", False),
                  (torch.ones(1, 1, 1, 3), "C", False)],
                 [Step("convolution_backward_overrideable",
                       (In(0), In(1), In(2), [1, 1], [0, 1], [2, 1], False, [0, 0], 1,
                        [False, True, False]))])


def _bn_running_mean_by_layout():
    """A running mean (momentum 1) of a strided channel of 1e30 and -1e30 beside small values:
    the CPU's sums of the strided input leave 1.34, those of the same values contiguous (the
    device's) 0.1975, the exact mean 0.44."""
    x = torch.tensor([8.26, 7.14, -2.2, -0.71, 0.36, 2.59, 1.72, 1.07, -1e30, 1e30, 0.13, -1.24,
                      3.97, -4.72, -3.58, 8.6]).view(8, 1, 2)
    return _prog([(x, "step", False), (torch.zeros(1), "C", False), (torch.ones(1), "C", False)],
                 [Step("native_batch_norm", (In(0), None, None, In(1), In(2), True, 1.0, 1e-5))])


def _bn_out_refused_cancelling_channel():
    """Batch norm out= of a strided float input into a half out=, which both sides refuse after
    writing statistics: the CPU's invstd of the stale save_mean, the device's save_mean of a
    channel where FLT_MAX and -FLT_MAX cancel beside 10000 (its sum in double loses the 10000
    where it meets the pair first, as the CPU's of a contiguous input: 0.125; the exact 1250;
    the CPU's functional form's of the strided input 0), beside a channel holding NaN."""
    x = torch.tensor([[10000.0, 0.5], [3.4028234663852886e+38, -1.5], [1.0, math.nan],
                      [-3.4028234663852886e+38, 0.75], [2e-3, -0.25], [-1e-3, 1.0],
                      [4e-4, 3.0], [1.0, -2.0]]).view(8, 2, 1)
    return _prog([(x, "step", False), (torch.zeros(2), "C", False), (torch.ones(2), "C", False)],
                 [Step("native_batch_norm.out",
                       (In(0), None, None, In(1), In(2), True, 0.0, 1e-5),
                       (("out", New((8, 2, 1), torch.float16, 7)),
                        ("save_mean", New((2,), torch.float32, 7)),
                        ("save_invstd", New((2,), torch.float32, 7))))])


def _tiny_factors_beside_an_infinity():
    x = torch.full((33, 4), 1e-3)
    x[32, 3] = -math.inf
    return x


def _INT_PROD_PAST():
    """An int64 product into a float64 out=, whose factors of 2^62 overflow float64 in some of
    the CPU's vector lanes before the lane holding the zero joins them (NaN): the exact product
    is -0."""
    x = torch.full((200,), 2 ** 62, dtype=torch.int64)
    x[1], x[3] = -3, 0
    return _prog([(x, "C", False)], [Step("prod.int_out", (In(0), 0, False),
                                          (("out", New((), torch.float64, 7)),))])


def _conv_padding_inf():
    """A float weight gradient whose -inf meets only the padding at [0, 0, 2, 1], where the other
    terms (-0.9, -0.8 and 0.9 times FLT_MAX, and ones) sum to -0.8 FLT_MAX: the CPU's float order
    overflows to -inf; the device and the float64 step, multiplying the padding's zeros, give NaN
    there."""
    go = torch.ones(2, 1, 3, 3)
    go[0, 0, 2, 0] = -math.inf
    go[0, 0, 0, 0], go[0, 0, 0, 1], go[1, 0, 0, 0] = -0.9 * F32MAX, -0.8 * F32MAX, 0.9 * F32MAX
    return _prog([(go, "C", False), (torch.ones(2, 1, 3, 3), "C", False),
                  (torch.ones(1, 1, 3, 3), "C", False)],
                 [Step("convolution_backward_overrideable",
                       (In(0), In(1), In(2), [1, 1], [1, 1], [1, 1], False, [0, 0], 1,
                        [False, True, False]))])


def _conv_mixed_beside_inf():
    """A float weight gradient whose terms pass the range with both signs (2 and -2 times
    FLT_MAX: the CPU's NaN, the exact 0, the device's) beside an infinite weight, which the
    weight gradient does not read."""
    x = torch.zeros(1, 2, 3, 4)
    x.view(-1)[:2] = torch.tensor([2.0, -2.0])
    return _prog([(torch.full((1, 1, 3, 4), F32MAX), "C", False), (x, "C", False),
                  (torch.full((1, 2, 1, 1), math.inf), "C", False)],
                 [Step("convolution_backward_overrideable",
                       (In(0), In(1), In(2), [1, 1], [0, 0], [1, 1], False, [0, 0], 1,
                        [False, True, False]))])


def _bn_mean_beside_float_max():
    """float batch norm in training at a weight of -inf over a channel holding FLT_MAX and
    -FLT_MAX: the device's in-order sum in double loses the terms beside FLT_MAX (its mean 0.25,
    the exact one 0.544), and the 0.3s between them get the infinity of the sign its saved mean
    gives (the CPU's output is NaN: its invstd underflows to 0)."""
    x = torch.tensor([-0.5, 2.0, F32MAX, 0.3, 0.25, 0.3, -F32MAX, 2.0]).view(8, 1)
    return _prog([(x, "C", False),
                  (torch.tensor([-math.inf]), "C", False), (torch.tensor([0.5]), "C", False)],
                 [Step("native_batch_norm", (In(0), In(1), In(2), None, None, True, 0.1, 1e-3))])


def _bn_backward_sums():
    """float64 batch norm backward whose sums carry terms of 1e6 into a dx of 37."""
    f64 = lambda *v: torch.tensor(v, dtype=torch.float64)  # noqa: E731
    return _prog([
        (f64([-747.9668208354693, -1473.2443278763105], [205.28634244464487, 562.9383572058591],
             [1434.7061269876606, -1101.4255473587507], [2593.4699717444632, -510.013711216457]),
         "C", False),
        (f64([-1.4304937855570488, -0.14717737407577441], [0.9737032877345312, -1.4166155135599376],
             [0.8552249840781052, -1.1708871215813867], [-0.5544633015148487, -0.7165595299803889]),
         "C", False),
        (f64(-659.3990120315019, -662.3828351814481), "C", False),
        (f64(-0.03900720381481526, -0.8628098847993719), "C", False),
        (f64(0.9966167917521681, 2.0681612996907344), "C", False)],
        [Step("native_batch_norm_backward", (In(0), In(1), In(2), None, None, In(3), In(4), True,
                                             1e-5, [True, True, True]))])


# float64 columns whose variance passes the range: the CPU's running mean gives NaN (inf - inf)
# for the first, -inf for the second; the third is finite
_VAR64_PAST = lambda: _prog(  # noqa: E731
    [(torch.tensor([[F64MAX, F64MAX, 2.0], [-F64MAX, F64MAX, 0.5], [1.0, -F64MAX, -1.0]],
                   dtype=torch.float64), "C", False)],
    [Step("var.correction", (In(0), [0]))])


def _int_div_zero_into_saved_indices():
    """Max pooling's indices, saved for its backward, divided in place by a tensor holding 0: the
    CPU raises ZeroDivisionError before writing, the device writes (a known deviation), and its
    backward then refuses the modified indices. The CPU's indices count the same write, so both
    refuse alike."""
    return _prog([(torch.arange(72, dtype=torch.float32).reshape(1, 2, 4, 9), "C", True),
                  (torch.tensor([[[[3, 0]], [[4, 4]]]]), "CL", False)],
                 [Step("adaptive_max_pool2d", (In(0), [2, 1])),
                  Step("floor_divide_.Tensor", (View(Res(0, 1), (("transpose", (3, 2)),)), In(1)))],
                 [Res(0)])


def _mm64_gradient_of_an_infinity_between_overflows():
    """A float64 mm whose second factor's row holds -DBL_MAX, inf, -DBL_MAX: the first factor's
    gradient sums that row, exactly inf (the device's); the CPU's order meets the two -DBL_MAX
    first and gives NaN."""
    b = torch.tensor([[-357.0, -870.0, 44.9, 2.2e-308, -F64MAX, math.inf, -F64MAX, 29.0],
                      [1.0] * 8], dtype=torch.float64)
    return _prog([(torch.tensor([[1.5, -2.0]], dtype=torch.float64), "C", True), (b, "C", True)],
                 [Step("mm", (In(0), In(1)))], [Res(0)])


def _float_of_bools_in_the_widened_chain():
    """The float64 chain that judges gradients widens the float inputs, not exp of a bool: its
    index_copy of a widened source into that float32 result must still run, or the batch norm
    double backward beside it (a channel's dy of 1e30: its float gradients are rounding noise of
    1e20, the CPU's and the device's 1.5 times apart) has no reference to be judged by."""
    def f32(h):
        return torch.frombuffer(bytearray.fromhex(h), dtype=torch.float32).reshape(4, 1, 2, 7)
    x = f32("d16650bfe4b8003ee50ae63f004708bea25abebd8baf9dbf6b2254bfe22946be4613f9be0786a2bf6042"
            "a20da73e8c3fd5d070be6ca40940efd4afbe077bbb3e2ac91b3f6ba8da3e14f0913ca78c3dbf9ec5dc3d"
            "1010c13f41472b3f26ccc0bffa9f5139a04c8b3ec9f54bbe2f9c803e7bbacbbfc092ca3efce925bfb7ab"
            "2dbfa9529ebeb622f73eeb75a2beea9fdf3f7e54233d2a329fbf8581e23e26c8683e19cbd9bf8c50d33f"
            "c8db8b3e8de150be1f67b4bf20cdbbbfab69e83f1676a73fb233c6bf0000200051bb51bec553923d4dee"
            "c4bf53dae9befad6d1be78b10140")
    dy = f32("7a5d62bf8231b03f20742f3f366f6c3e3eec073ff4dd453fa516953f081d403c477514bc8e9fc13faa0d"
             "11c0b6ddc43ee24e91bf8582473c4af0a03ce6435f3ed7843d3f7010b03f2564513fc931093f00000080"
             "c8ab1fbfbf90113e893780bf4df2e3bd1fdda33efd57e5bf697a073f9d5e823fb2ed28bf48528fbfa9ca"
             "103f3ffb983ff9a495bf7a0e13bf6b9becbf0df0cd3f3a7c4cbf5484ae3fc1f0abbd3bf958bfcaf24971"
             "31129f3e8863aabf243f8b3f3a8a843f22168dbe8dab3ebf309583bf9e5758bf10b6543ff88b633f1f72"
             "843f5cbad3bdd4192d3e3b62b63e")
    return _prog([(torch.tensor([[[True], [False], [True]]]), "C", False),
                  (torch.tensor([2, 0]), "C", False),
                  (torch.tensor([[[1.5], [-2.0]]]), "C", True),
                  (dy, "C", False), (x, "C", True), (torch.tensor([0.7603944540023804]), "C", True),
                  (torch.tensor([-0.03437914326786995]), "C", False),
                  (torch.tensor([1.0240490436553955]), "C", False)],
                 [Step("exp", (In(0),)), Step("index_copy", (Res(0), 1, In(1), In(2))),
                  Step("native_batch_norm_backward", (In(3), In(4), In(5), None, None, In(6),
                                                      In(7), True, 1e-05, [True, True, True]))],
                 [Res(1), Res(2)])


def _masked_fill_of_an_expanded_int8_by_a_differentiable_value():
    """masked_fill_ of an expanded int8 tensor by a float that requires grad: the int8 tensor then
    requires grad too, and its expanded elements are given to the device one per location."""
    return _prog([(torch.tensor([[[-5]]], dtype=torch.int8), "C", False),
                  (torch.tensor([[[True], [False], [True]], [[False], [False], [True]]]), "C",
                   False),
                  (torch.tensor(2.5), "C", True)],
                 [Step("masked_fill_.Tensor", (View(In(0), (("expand", ((2, 3, 2),)),)), In(1),
                                               In(2)))])


def _transposed_weight_gradient_of_an_empty_grad():
    """The weight and bias gradients of a transposed convolution of a channels_last input, its
    grad_output empty: the CPU's oneDNN kernel (the tester's, on contiguous copies) and the device
    give zeros (the CPU's other kernel refuses the empty output size)."""
    torch.manual_seed(0)
    return _prog([(torch.randn(2, 4, 6, 0), "C", False), (torch.randn(2, 4, 3, 1), "CL", False),
                  (torch.randn(4, 2, 3, 2), "C", False)],
                 [Step("convolution_backward_overrideable",
                       (In(0), In(1), In(2), [2, 2], [1, 1], [1, 1], True, [1, 0], 2,
                        [False, True, True]))])


def _transposed_convolution_of_a_channels_last_weight():
    """The transposed convolution of the row above through autograd: the weight's gradient is the
    CPU's channels_last kernel's (which skips the cropped border, as the device does), not the
    contiguous one's that the tester runs in its place (NaN there)."""
    _, x, w = (t[0] for t in _transposed_weight_gradient_of_a_channels_last_weight().inputs)
    return _prog([(x, "C", False), (w, "CL", True)],
                 [Step("convolution_overrideable", (In(0), In(1), None, [1, 1], [1, 0], [1, 1],
                                                    True, [0, 0], 2))], [Res(0)])


def _cropped_infinity_of_a_strided_input(dtype):
    return _prog([(torch.tensor([[[[1.0, 2.0, math.inf], [3.0, 4.0, 5.0]]],
                                 [[[-1.0, 0.5, 7.0], [2.0, -3.0, 6.0]]]], dtype=dtype), "step",
                   True),
                  (torch.tensor([[[[1.0, 0.5]]]], dtype=dtype), "C", True)],
                 [Step("convolution_overrideable", (In(0), In(1), None, [1, 2], [0, 1], [1, 1],
                                                    True, [0, 0], 1))], [Res(0)])


def _transposed_gradient_of_a_weight_changed_after():
    """A transposed convolution's gradients (float32, a strided weight), then the weight zeroed in
    place through a broadcast view: a gradient through the bias's gradient needs the saved weight,
    and both sides refuse it (the tester's CPU takes that gradient from contiguous copies)."""
    torch.manual_seed(1)
    return _prog([(torch.randn(2, 1, 5, 5), "T", True), (torch.randn(2, 2, 3, 5), "C", False),
                  (torch.randn(2, 1, 3, 1), "step", False)],
                 [Step("convolution_backward_overrideable",
                       (In(0), In(1), In(2), [1, 1], [0, 0], [1, 1], True, [0, 0], 1,
                        [True, True, True])),
                  Step("zero_", (View(In(2), (("expand", ((2, 3, 3, 2),)),)),))], [Res(0, 2)])


def _reduction_into_an_expanded_out(op, args, dtype):
    return _prog([(torch.arange(40.0).view(1, 8, 5), "C", False)],
                 [Step(op, (In(0),) + args, (("out", New((1, 5), dtype, 7, (("expand", (8, 5)),))),))])


def _clamp_gradient_into_a_broadcast_bound():
    """clamp of a (7, 1) input by a (2, 7, 1) float64 min and a (7, 1) max, both requiring grad:
    the max's gradient has the result's shape, and the CPU's autograd and the device's both refuse
    to accumulate it into (7, 1)."""
    torch.manual_seed(0)
    return _prog([(torch.randn(7, 1), "T", False),
                  (torch.randn(2, 7, 1, dtype=torch.float64), "C", True),
                  (torch.randn(7, 1), "C", True)],
                 [Step("clamp.Tensor", (In(0), In(1), In(2)))], [Res(0)])


def _transposed_weight_gradient_of_a_channels_last_weight():
    """A transposed convolution's weight gradient, its weight channels_last, an infinity in its
    input and grad_output: the CPU's oneDNN kernel for that layout (which the tester runs on
    contiguous copies: it writes past its buffer) and the device skip the terms that meet the
    cropped border, the CPU's other kernel and the float64 step multiply them (NaN)."""
    def f32(h, shape):
        return torch.frombuffer(bytearray.fromhex(h), dtype=torch.float32).reshape(shape)
    g = f32("ffd2a9be80c82f3f1639c4bfbb9b6c3e2a7470bcbf39b2be9b2252c04214663fef2b813fa3a98e3fd5b411"
            "3ece6312bf41d83040ebd0d03fcaf249f12a90163fb5b58c3d5edfde3e7be508bfd68a94bfe17ec7bff1df"
            "0ebed41b813f95200a3f18c0ee3e40fe523f115803bdcaf249f1ca07c23fe04d9c3f000080ff433763bf8b"
            "7cc6be7748573e38b24a3f730651bf000000408b2844bfa09d5bbf19609c3e38f4a1bf0000003f11398abe"
            "aa5903be2436c4be35b6a2bf3daf95bfb41eb43f8627033f2276ee3f742279bf17dc493fd4ddc93ea1400f"
            "3fe4620dbf29dd353effff7f7f3ca3293dd284f63faf6b6d3faa1bd83fb5aa76bd8671f13ecd7c8e3ff891"
            "a93e51c0833fbfdeb63f33927a3fc9d6bb3e4809b93ff33eba3e8b1a9c3f510d453fbd88d83e654a3fbf1e"
            "d31bbf6fc8a43fb365ce3e59967bbfa064b03e", (2, 4, 1, 10))
    x = f32("0c42d73ee3f2353fcb3a04beabaab73e0a6880be00401c461780863e58df92beb4dc073e84794cbfa79ac6"
            "3ea142d03e1a8823bf7e1fac3ff9dd323fc66c08c0e241923e18bd82bef451893f408c383ffa25a43e443a"
            "56bfe09a4a3feb86823fbfaa863e052ca3bf0c7b1a3f1179e43d443e833e1f5c99bf385b05c058797fbf2f"
            "e939bf9b63943e4b928e3f00008080a9c3e73d8503a6bfd75b8a3f7d7bb43f8018383f9a99b1425c4258bf"
            "97ce0ebf7dfdcb3eba18b9bf0000807ff3ae00c04355fa3deac3883f3f72103f8f8e56bf4f00a8bf960cb2"
            "bf3e7e8c3f757189bf2680453f8443f7be4a29fb3e7800b0bf0177c6bf2757e63f40620b4009aec1be", (2, 4, 1, 8))
    w = f32("ffff7f7fc9202ebf07b0f33ee7c4243d000080806042a20d5d52b2be423c72bf0000803fdd99fc3bde432e"
            "bf0c8232bf66f68cbe8b1838bfa2ee5b3f562c2c4003da0a404e8f5e3e00000000765fe5bf13e87d3eedeb"
            "12be0907e2be4100303fef213cbf697204c0cd78d93fae3d84bf00000000000080bf9a6d97bf7aae523fde"
            "9c6f3e253e2cbfc1e3bb3e966b243bffff7fff1bc9363fb9747fbfe0b7b43edc581b3fe82b113f800e873f"
            "108c803f9eb460bdbf7fddbf4714c63f345f133d32b48abd60d3de3ffde852bf189784bf6fd7debf00abbe"
            "bffe78eabd2a52153fec95293f64551c3e47f8033e336b233ee9fd193f000000409aa51d3f75b3b3bf8abe"
            "50bef6a98b3effff7fffa3637fbfd42e3abd12d3e4be7b8faebc89bb513f", (4, 2, 3, 3))
    return _prog([(g, "C", False), (x, "C", False), (w, "CL", False)],
                 [Step("convolution_backward_overrideable",
                       (In(0), In(1), In(2), [1, 1], [1, 0], [1, 1], True, [0, 0], 2,
                        [True, True, False]))])


def _ln_backward_infinities_within_the_noise():
    """Layer norm backward of a float row whose dy * w (1e30 * -FLT_MAX) passes the range: the
    exact gradient is about 1e59 (past the range), from a sum of xhat of 3e-8, the rounding of
    the saved mean; the terms' rounding (1e60) decides its sign. The CPU's float gives NaN, the
    device infinities of the other sign than the long double's in some places."""
    x = torch.tensor([[-25.059263229370117, -3.0698087215423584, 0.0, 7.904295921325684,
                       0.28139856457710266, 5.276449680328369, 0.7194049954414368,
                       -10.090900421142578, -3.8647420406341553, 0.17185233533382416,
                       -5.093358039855957, 20.24568748474121]])
    return _prog([(torch.full((1, 12), 1e30), "C", False), (x, "C", False),
                  (torch.tensor([[-1.0482486486434937]]), "C", False),
                  (torch.tensor([[0.09729154407978058]]), "C", False),
                  (torch.full((12,), -torch.finfo(torch.float32).max), "C", False)],
                 [Step("native_layer_norm_backward",
                       (In(0), In(1), [12], In(2), In(3), In(4), None, [True, False, False]))])


def _bn64_weight_gradient_of_terms_past_the_range():
    """float64 batch norm backward in training of a channel of dy = DBL_MAX: the weight
    gradient's terms dy * (x - mean) * invstd sum to 4e309 in magnitude and cancel to -1.9e293,
    which their rounding (each x - mean rounded) moves by about 1e293; the CPU's float64 sums
    give NaN, the device a value within that rounding."""
    x = torch.tensor([
        -0.17736026136872027, 0.5514103426448015, 0.3742251257510141, 1.6398854806397463,
        1.0237497206618673, 1.4964155173856504, -0.10831951689285468, 0.7339284304998499,
        -0.6525504986625874, -1.2000114338431342, -0.6552892668497545, 0.19449615554646077,
        -0.5757876189894094, 1.8276991999889813, 1.1731873949827005, -2.209877422262048,
        1.0346755842857895, -0.033389712672058175, -0.021884366672209207, 0.5572936098530327,
        0.2984606304077366, -0.3864507170644076, -0.7714081554240652, -0.020801745463986516],
        dtype=torch.float64).view(4, 1, 2, 3)
    return _prog([(torch.full((4, 1, 2, 3), F64MAX, dtype=torch.float64), "C", False),
                  (x, "C", False), (torch.ones(1, dtype=torch.float64), "C", False),
                  (torch.tensor([0.17051235318676652], dtype=torch.float64), "C", False),
                  (torch.tensor([1.0745181392554985], dtype=torch.float64), "C", False)],
                 [Step("native_batch_norm_backward", (In(0), In(1), In(2), None, None, In(3),
                                                      In(4), True, 1e-05, [True, True, True]))])


def _ln_second_derivative_of_a_weight_past_the_range():
    """The gradient of float layer norm backward's input gradient with respect to dy, in rows
    holding a weight of FLT_MAX: the formula takes weight * rstd first (past the range, inf) and
    multiplies it by the row's sum of x - mean, whose exact value is -3e-8 and which the CPU's
    order rounds to 0: the CPU gives NaN, the device -inf, where the float64 chain is finite.
    Many rows, since the tester's rounded draws of the chain decide each row apart."""
    x = torch.tensor([0.4831703007221222, -0.1587471216917038, 2.938735877055719e-39,
                      1.208319067955017, 0.2452535480260849, 2.1889874935150146,
                      -0.21845580637454987, 1.0]).expand(512, 8).contiguous()
    dy = torch.tensor([0.5740135312080383, 2.9993064403533936, -0.9077950119972229,
                       0.40829190611839294, 0.6450739502906799, 0.3420981466770172,
                       0.6121769547462463, 1.0]).expand(512, 8).contiguous()
    w = torch.tensor([-0.4830184280872345, F32MAX, -0.9414365291595459, -1.013743281364441,
                      -0.03245258331298828, 0.29295819997787476, 0.0, 0.732089638710022])
    return _prog([(dy, "C", True), (x, "C", False),
                  (torch.full((512, 1), 0.5935659408569336), "C", False),
                  (torch.full((512, 1), 1.2910288572311401), "C", False), (w, "C", False)],
                 [Step("native_layer_norm_backward",
                       (In(0), In(1), [8], In(2), In(3), In(4), None, [True, False, False]))],
                 [Res(0)])


def _bn64_eval_gradient_of_a_strided_weight_past_the_range():
    """float64 batch norm in evaluation with a strided weight: the CPU's gradient kernel reads the
    weight as if it were contiguous (channel 1's input gradient 0); a channel holding -DBL_MAX
    takes its weight gradient's exact sum past float64's range."""
    x = torch.tensor([[0.0, -0.0011], [-F64MAX, math.inf], [2.2e-16, 88.8], [0.0013, -0.0004]],
                     dtype=torch.float64)
    return _prog([(x, "C", True),
                  (torch.tensor([224.6, -436.9], dtype=torch.float64), "step", True),
                  (torch.tensor([-0.71, -1.76], dtype=torch.float64), "step", True),
                  (torch.tensor([0.97, 0.95], dtype=torch.float64), "C", False),
                  (torch.tensor([0.65, 0.74], dtype=torch.float64), "C", False)],
                 [Step("native_batch_norm", (In(0), In(1), In(2), In(3), In(4), False, 0.1, 0.0))],
                 [Res(0)])


def _ln_gradient_beside_a_refused_in_place_cosh():
    """Layer norm of one element (xhat exactly 0, the CPU's weight gradient a rounding of 0.007),
    then cosh_ of its rstd expanded, which both refuse: the float64 chain refuses it too and
    leaves the rstd its gradient saved as it was."""
    return _prog([(torch.tensor([[756.8733520507812]]), "C", True),
                  (torch.tensor([[0.21293863654136658]]), "C", True)],
                 [Step("native_layer_norm", (In(0), [1, 1], In(1), None, 1e-5)),
                  Step("cosh_", (View(Res(0, 2), (("expand", ((2, 3),)),)),))], [Res(0)])


def _ln_parameter_gradients_of_long_columns():
    """Float layer norm backward over 1089 rows whose dy of 1e3 cancel in each column to about
    0.5: the weight and bias gradients sum 1089 terms whose rounding moves them by 0.02 in one
    order and another (-86.4375 and -86.417 for the exact -86.434)."""
    g = torch.Generator().manual_seed(0)
    dy = torch.randn(1089, 1000, generator=g, dtype=torch.float64) * 1000
    dy = (dy - dy.mean(0, keepdim=True) + 0.5).float()
    x = torch.randn(1089, 1000, generator=g)
    _, mean, rstd = torch.native_layer_norm(x, [1000], None, None, 1e-5)
    return _prog([(dy, "C", False), (x, "C", False), (mean, "C", False), (rstd, "C", False),
                  (torch.randn(1000, generator=g), "C", False),
                  (torch.randn(1000, generator=g), "C", False)],
                 [Step("native_layer_norm_backward", (In(0), In(1), [1000], In(2), In(3), In(4),
                                                      In(5), [True, True, True]))])


def _ln64_row_of_the_largest_value():
    """float64 layer norm of a row of 33000 DBL_MAX (the exact mean DBL_MAX, every deviation 0: the
    output is the bias) under weights of both largest values: the CPU's variance is NaN, and so
    is its output; the device gives the bias. (Long double's sum of the row rounds.)"""
    g = torch.Generator().manual_seed(0)
    x = torch.full((1, 33000), F64MAX, dtype=torch.float64)
    w = torch.randn(33000, generator=g, dtype=torch.float64)
    w[::3] = F64MAX
    w[1::3] = -F64MAX
    b = torch.randn(33000, generator=g, dtype=torch.float64) * 1e-3
    return _prog([(x, "C", False), (w, "C", False), (b, "C", False)],
                 [Step("native_layer_norm", (In(0), [33000], In(1), In(2), 1e-12))])


def _LN_BACKWARD_AT_THE_MEAN():
    """Layer norm backward of a row equal to its mean of -1e30 with one weight of 1e30: the
    gradient is rstd / N * (N * g - sum(g)), 2.7e31; the CPU's float gives NaN and its float64
    form (b * x + c, terms of 1e80 cancelling) 0."""
    return _prog([(torch.tensor([[-2.14, -2.04, 2.0, 1.59, -0.84, -0.76, 0.0, 0.51, 0.04]]), "C",
                   False),
                  (torch.full((1, 9), -1e30), "C", False), (torch.tensor([[-1e30]]), "C", False),
                  (torch.tensor([[316.23]]), "C", False),
                  (torch.tensor([1e-3, -7e-4, 2e-5, 8e-4, -1.6e-3, 1e30, 4e-4, 6e-4, 1e-30]), "C",
                   False)],
                 [Step("native_layer_norm_backward",
                       (In(0), In(1), [9], In(2), In(3), In(4), None, [True, False, False]))])


def _BN_OUT_STRIDED_MAX():
    """native_batch_norm.out of a strided input all -FLT_MAX, a weight of -FLT_MAX: the exact
    mean is -FLT_MAX, the output 0; the CPU's float sum gives the mean -inf (its functional form
    NaN), its out= 3.4e38."""
    f32 = torch.finfo(torch.float32).max
    return _prog([(torch.full((4, 5, 3, 3), -f32), "step", False),
                  (torch.tensor([0.94, -f32, -1.38, 0.64, -0.74]), "C", False),
                  (torch.tensor([1.34, 0.82, 1.44, 1.06, 0.97]), "C", False),
                  (torch.tensor([1.46, 0.66, 0.80, 0.53, 1.41]), "C", False)],
                 [Step("native_batch_norm.out", (In(0), In(1), None, In(2), In(3), True, 0.0,
                                                 1e-5),
                       (("out", New((4, 5, 3, 3), torch.float32, 7)),
                        ("save_mean", New((5,), torch.float32, 7)),
                        ("save_invstd", New((5,), torch.float32, 7))))])


def _bn_out_variance_past_float(out_dtype=torch.float32):
    """native_batch_norm.out whose channel 1 holds -FLT_MAX twice: its mean (-1.1e38) is -inf
    in the float sums of the CPU's functional form, its variance (2.6e76) inf in the CPU's float
    statistics, which leave invstd 0, the output the bias, and with a momentum of 0 a running
    variance of NaN (0 * inf); the device's double statistics give invstd 6e-39, the normalised
    output, and the running variance as it was. Channel 2 holds an infinity: no statistics of
    the batch are all finite. An out= of int32 is refused after the statistics are written."""
    f32 = torch.finfo(torch.float32).max
    x = torch.tensor([[[0.5, -1.25, 2.0], [-f32, -f32, 1.0], [math.inf, 0.25, 1.0]],
                      [[0.75, 1.0, -0.5], [2.0, 3.0, 0.5], [-0.5, 1.5, 2.0]]])
    return _prog([(x, "C", False), (torch.tensor([1.5, -0.5, 0.25]), "C", False),
                  (torch.tensor([0.25, 0.75, -1.0]), "C", False),
                  (torch.tensor([1.25, 0.5, 2.0]), "C", False)],
                 [Step("native_batch_norm.out", (In(0), None, In(1), In(2), In(3), True, 0.0,
                                                 1e-5),
                       (("out", New((2, 3, 3), out_dtype, 7)),
                        ("save_mean", New((3,), torch.float32, 7)),
                        ("save_invstd", New((3,), torch.float32, 7))))])


def _softmax64_backward_past(op):
    """A float64 softmax (or log_softmax) gradient whose row of output gradients holds DBL_MAX
    twice and -inf: the CPU's sum in order overflows before it meets -inf (NaN, and the whole
    row NaN), where the exact sum, and the device's, is -inf (the row inf, NaN at the -inf)."""
    f64 = lambda *rows: torch.tensor(rows, dtype=torch.float64)  # noqa: E731
    out = f64([-1.0, -2.0, -3.0, -4.0], [-1.0, -2.0, -3.0, -0.5]) if op.startswith("_log") \
        else f64([0.9, 0.05, 0.9, 0.05], [0.25, 0.25, 0.25, 0.25])
    return _prog([(f64([F64MAX, 2.0, F64MAX, -math.inf], [1.0, -2.0, 0.5, 0.25]), "C", False),
                  (out, "C", False)], [Step(op, (In(0), In(1), 1, torch.float64))])


def _log_softmax_reciprocal():
    """A float log_softmax whose larger output is -6e-7, and its reciprocal: the gradient is the
    difference of terms of 2.8e12 (1 / y**2, and exp(y) times their row sum), 1.7e6 within an ulp
    of them, which the CPU's float kernel gives as -1677722.6 and the device's as -1572864."""
    return _prog([(torch.tensor([1687.8811035, 1673.5769043]), "C", True)],
                 [Step("_log_softmax", (In(0), 0, False)), Step("reciprocal", (Res(0),))],
                 [Res(0), Res(1)])


def _LN64_BACKWARD_FLOAT_BIAS():
    """float64 layer norm backward beside a float bias, dy holding DBL_MAX: the CPU's float64
    NaN and -inf (its sums pass the range), the exact gradients about 1e304."""
    return _prog([(torch.tensor([[1013.2, F64MAX, 1394.8, 1025.7, -286.5, 1803.1, -104.3]],
                                dtype=torch.float64), "C", False),
                  (torch.tensor([[979.7, -657.5, 286.1, 107.7, 923.3, -431.0, 622.3]],
                                dtype=torch.float64), "step", False),
                  (torch.tensor([[225.28]], dtype=torch.float64), "C", False),
                  (torch.tensor([[0.00107]], dtype=torch.float64), "C", False),
                  (torch.tensor([-1.1e-3, -3.1e-4, -1.5e-3, -6e-4, -9.4e-4, 5.1e-4, 9.3e-4]), "C",
                   False)],
                 [Step("native_layer_norm_backward",
                       (In(0), In(1), [7], In(2), In(3), None, In(4), [True, False, False]))])


def _HALF_SUB_ALPHA():
    """Half sub with an alpha, into an out=: 0 - 0.001 * 2.8e-5 underflows; the CPU's scalar tail
    (rows this short) rounds the product to half first (+0), its vector body and the device
    round the difference (-0)."""
    return _prog([(torch.zeros(1, 7, dtype=torch.float16), "C", False),
                  (torch.tensor([[2.8e-5, -1.5e-3, -4.6e-4, 7e-4, -3e-4, 1e-3, -7e-5]],
                                dtype=torch.float16), "C", False)],
                 [Step("sub.out", (In(0), In(1)),
                       (("alpha", 0.001), ("out", New((1, 7), torch.float16, 7))))])


def _half_rsub_alpha():
    """Half rsub with an alpha, 2 - 0.001 * 1985 (a row this short): the CPU's scalar tail rounds
    the product to half first (0.01465), its vector body and the device round the difference
    (0.01420); the cancellation makes the products' rounding 3% of the result."""
    return _prog([(torch.tensor([[1985.0, 710.0, -1113.0, 10000.0, 363.0, -215.875, 0.0]],
                                dtype=torch.float16), "C", False),
                  (torch.tensor([[2.0, -3.89e-4, 9.97e-5, -3.78e-4, -1.42e-3, 3.55e-5, 4.77e-5]],
                                dtype=torch.float16), "C", False)],
                 [Step("rsub.Tensor", (In(0), In(1)), (("alpha", 0.001),))])


def _MM64_GRAD_CANCEL():
    """float64 mm whose second factor's row holds 1e30 and -1e30 among small values: the first
    factor's gradient sums that row (about 798 exactly), which each order's rounding leaves
    anywhere within an ulp of 1e30 (the CPU's 0, the device's -1)."""
    b = torch.tensor([[4e-4, 1.5e-4, 2.2e-308, -1e30, 88.8, 1e30, -4.8e-4, 6.3e-4, -1.4e-4, 2e-3,
                       1.2e-3, 710.0, 4e-4, 1.8e-4, 6.6e-4, 1e-30, -1.0]], dtype=torch.float64)
    return _prog([(torch.tensor([[1.5], [-2.0], [3.0]], dtype=torch.float64), "C", True),
                  (b, "T", True)], [Step("mm", (In(0), In(1)))], [Res(0)])


def _LN_WEIGHT_GRAD_AT_THE_EDGE():
    """Layer norm's weight gradient dy * xhat where dy is FLT_MAX and xhat -1.0000000266: the
    exact product lies past FLT_MAX and rounds back to it (the CPU's); xhat rounded to float
    first (-1.0000001) makes it -inf (the device's)."""
    f32 = torch.finfo(torch.float32).max
    return _prog([(torch.tensor([[686.8121337890625, f32]]), "C", False),
                  (torch.tensor([[335.4494934082031, 32.93244171142578]]), "C", False),
                  (torch.tensor([[184.19097900390625]]), "C", False),
                  (torch.tensor([[0.006611197255551815]]), "C", False),
                  (torch.tensor([0.9130318760871887, 0.03350850194692612]), "C", False)],
                 [Step("native_layer_norm_backward",
                       (In(0), In(1), [2], In(2), In(3), In(4), None, [False, True, False]))])


# float64 layer norm of a row of two, a weight of -DBL_MAX: xhat is 1 up to its rounding, and
# xhat * w rounds to -DBL_MAX exactly (the CPU's) or, an ulp of xhat above 1, past it (the device's)
_LN64_AT_THE_EDGE = lambda: _prog(  # noqa: E731
    [(torch.tensor([[1127.6560851498537, 457.06106195739295]], dtype=torch.float64), "C", False),
     (torch.tensor([-F64MAX, 910.1079695295924], dtype=torch.float64), "C", False),
     (torch.tensor([7.1838626754066155, 1e-30], dtype=torch.float64), "C", False)],
    [Step("native_layer_norm", (In(0), [2], In(1), In(2), 1e-12))])


# The same in float at a weight of FLT_MAX, where the float64 reference's xhat is an ulp of float64
# inside 1 (its exact value), and -FLT_MAX + 1.5 rounds to -FLT_MAX from inside the range
_LN_AT_THE_EDGE = lambda: _prog(  # noqa: E731
    [(torch.tensor([[0.0008050106698647141, -5.289775344863301e-06]]), "C", False),
     (torch.tensor([-1141.302001953125, F32MAX]), "C", False),
     (torch.tensor([2.0, 1.5166480541229248]), "C", False)],
    [Step("native_layer_norm", (In(0), [2], In(1), In(2), 0.0))])


# The variance gradient of a constant float64 row of 1e30 beside an ordinary one: the row's mean is
# its sum's rounding off (a sum of 5000 terms is some ulps away, in any order), which
# 2 (x - mean) / (n - 1) shows as 1e11 where the CPU's mean is nearer.
def _VAR64_CONSTANT_ROW():
    x = torch.stack([torch.linspace(-1.0, 2.0, 5000, dtype=torch.float64),
                     torch.full((5000,), 1e30, dtype=torch.float64)])
    return _prog([(x, "C", True)], [Step("var.correction", (In(0), [1]), (("keepdim", True),))],
                 [Res(0)])
def _ln_second_sign():
    """Layer norm's second derivative in float over rows of eight, one weight FLT_MAX: the
    gradient (5e20) lies well inside the chain's rounding noise (4e21); the CPU gives either sign,
    or 0, as the columns are rotated, the device the other sign from the float64 chain's."""
    f32 = lambda *rows: torch.tensor(rows)  # noqa: E731
    x = f32([-1.4199907779693604, -1.9665608406066895, 0.48697298765182495, 710.0,
             0.27123957872390747, 1.6095316410064697, -2.399430274963379, -2.9043567180633545],
            [-3.2222237586975098, 2.5353424549102783, -0.05241142958402634, -2.086364269256592,
             -5.048138618469238, 0.29635950922966003, 3.641911029815674, 6.476770401000977])
    dy = f32([0.00035164871951565146, -0.0005991553771309555, -0.0008279141038656235,
              -0.00023497121583204716, -0.0009425033931620419, 0.0005657347501255572,
              -0.0009345315047539771, -0.0005294265574775636],
             [-0.0006091875839047134, -5.012895417166874e-05, 0.00036371214082464576,
              -0.0003903539327438921, 0.000681110133882612, 4.898049883195199e-05,
              -0.0007314043468795717, -1.4374054444488138e-05])
    w = torch.tensor([1.5133322477340698, -0.37084251642227173, 0.5111218690872192,
                      2.600701093673706, -1.1766105890274048, F32MAX, 0.705588161945343,
                      -0.08721219748258591])
    return _prog([(x, "C", True), (dy, "C", False), (f32([87.95967864990234], [0.31765565276145935]),
                                                    "C", False),
                  (f32([0.004253260791301727], [0.28124040365219116]), "C", False), (w, "C", False)],
                 [Step("native_layer_norm_backward", (In(1), In(0), [8], In(2), In(3), In(4), None,
                                                      [True, False, False])),
                  Step("mean", (Res(0, 0),))], [Res(1)])


def _ln_inf_weight_second():
    """The output gradient's gradient through layer norm backward at an infinite weight: the
    infinity times the row's sum of xhat, a residue that the rounding gives either sign or 0 (the
    CPU's inf becomes NaN as the columns are rotated); the device gives NaN, the float64 chain
    inf."""
    return _prog([(torch.tensor([[1.0000000150474662e+30, -0.40410149097442627, -1.4010398387908936,
                                  -1.1754943508222875e-38, 10000.0, -0.4807320535182953,
                                  1.5481560230255127, -1.5580469369888306]]), "C", True),
                  (torch.tensor([[4.482846998143941e-05, 0.00032435974571853876,
                                  0.0017462348332628608, -2.4673145162523724e-05,
                                  -0.0003977141168434173, -0.0012443754822015762,
                                  -0.0009783942950889468, 0.00036144503974355757]]), "C", False),
                  (torch.tensor([[-2.103612496284768e-05]]), "C", False),
                  (torch.tensor([[305.0890808105469]]), "C", False),
                  (torch.tensor([-0.03316527605056763, 0.2769469916820526, -0.9973284006118774,
                                 0.0884382426738739, math.inf, -0.530602753162384,
                                 -1.8596211671829224, 1.107729196548462]), "C", False),
                  (torch.tensor([-15.269947052001953, 3.7154903411865234, 1.1754943508222875e-38,
                                 6.219178199768066, 6.887767314910889, -1.1754943508222875e-38,
                                 12.55562973022461, 3.7064919471740723]), "C", False)],
                 [Step("native_layer_norm_backward", (In(0), In(1), [8], In(2), In(3), In(4),
                                                      In(5), [True, True, True]))], [Res(0, 0)])


def _ln_second_past_the_range():
    """Layer norm's second derivative in float at a weight of -FLT_MAX: the gradient of row 2's
    last column is 1.6e28 within a rounding noise of 1.4e32, of products near float's limit that
    overflow in some orders of the chain's rounding (either infinity) and not in others; the
    CPU's chain gives -inf, the device's NaN (its overflows meet as inf - inf)."""
    f32 = lambda *rows: torch.tensor(rows)  # noqa: E731
    x = f32([-0.843076765537262, 0.33994176983833313, -0.6695417761802673, -1.1102256774902344,
             -0.8289034366607666, -0.17800989747047424, -0.24107475578784943, -2.056177854537964],
            [1.1754943508222875e-38, 0.11936503648757935, 0.8612760901451111, -0.5489169359207153,
             -0.12948785722255707, 3.259988784790039, -2.2773563861846924, -0.7666616439819336],
            [0.37380024790763855, 0.4123435616493225, -1.0, -0.7799936532974243,
             1.8609780073165894, -0.04472881928086281, -1.1626447439193726, 0.042483098804950714])
    dy = f32([-0.0006991174886934459, -0.0005694101564586163, 3.468551585683599e-05,
              8.357788465218619e-05, 0.0009538192534819245, 0.0005371276056393981,
              -0.0020531490445137024, -0.0002959382545668632],
             [-0.0003870803921017796, 0.0008873104234226048, -0.00017522572306916118,
              0.00016954100283328444, -0.0003894179535564035, 0.0004906654357910156,
              0.00033954204991459846, -0.00029869464924558997],
             [-0.0006021702429279685, -0.0009256430785171688, 0.00018638123583514243,
              -0.0005939130205661058, 2.0, 0.00047381530748680234, -0.00019822505419142544,
              0.0005859782104380429])
    w = torch.tensor([1.2402844429016113, 10000.0, -0.34785377979278564, 0.6450889110565186,
                      1.6152160167694092, 1.2984117269515991, 0.7775173187255859, -F32MAX])
    return _prog([(x, "C", True), (dy, "C", True),
                  (f32([-0.6983835101127625], [0.06477589160203934], [-0.03722028806805611]),
                   "C", False),
                  (f32([1.4886163473129272], [0.6772411465644836], [1.0906083583831787]), "C",
                   False), (w, "C", False)],
                 [Step("native_layer_norm_backward", (In(1), In(0), [8], In(2), In(3), In(4),
                                                      None, [True, False, False]))], [Res(0, 0)])


def _ln64_grad_past_weight():
    """A float64 layer norm gradient over rows of two at a weight of -DBL_MAX: its terms (rstd
    times DBL_MAX, 1e311) cancel to 0 exactly, and every order leaves an ulp of them (the
    long-double reference's 8.8e294 and 1.4e295); the CPU's and the device's sums pass the range
    (NaN)."""
    x = torch.tensor([[0.0005993203368430115, -0.0030389164415065063],
                      [6.084385023752912e-05, -0.0005316096304829679]], dtype=torch.float64)
    return _prog([(x, "C", True), (torch.full((2,), -F64MAX, dtype=torch.float64), "C", False)],
                 [Step("native_layer_norm", (In(0), [2], In(1), None, 0.0))], [Res(0, 0)])


def _bn64_grad_of_the_mean_rounding():
    """A float64 batch norm input gradient at a weight of -1e30 (channel 1): its sums of x - mean
    cancel, and what is left is the saved mean's rounding carried by the weight (the CPU's
    -1.48e14, the device's -1.19e14 from a mean an ulp apart); an infinity in channel 0 keeps the
    gradient from the exact channel sums."""
    f64 = lambda v: torch.tensor(v, dtype=torch.float64)  # noqa: E731
    x = f64([[[math.inf, 0.17611439019605638], [-1.308437533228353, -0.459989212438362]],
             [[-0.04745891309032607, -0.6891019795035469], [0.684512078179411, -0.8634367744637753]],
             [[0.16904941194265888, 0.8242035869761378], [-0.06880161605396481, 0.366065856515994]],
             [[0.22935614437514426, 0.2950785495834228], [-0.7092339690359066, -0.2674068602370209]]])
    return _prog([(x, "C", True), (f64([0.039982392496540356, -1e+30]), "C", False),
                  (f64([-213.80241253845756, 595.2816808866264]), "C", False),
                  (f64([1.4947670102119446, 0.65369713306427]), "C", False),
                  (f64([1.2057294249534607, 0.997489869594574]), "C", False)],
                 [Step("_native_batch_norm_legit", (In(0), In(1), In(2), In(3), In(4), True, 0.0,
                                                    0.001))], [Res(0, 0)])


def _bn64_grad_beside_a_float_out():
    """The float64 batch norm gradient of the mean's rounding (judged against the wider chain)
    in a program whose gradient also flows from a strided float out= (filled after): the wider
    chain computes that step into a float64 out, as it takes its inputs."""
    prog = _bn64_grad_of_the_mean_rounding()
    inputs = prog.inputs + [(torch.tensor([[[0.5, -1.5, 2.0, 0.25], [1.0, 3.0, -0.75, 2.5]]]),
                             "C", True)]
    steps = prog.steps + [Step("adaptive_avg_pool2d.out", (In(len(prog.inputs)), [1, 2]),
                               (("out", New((2, 1, 2), torch.float32, 7,
                                             (("step", (0, 2)),))),)),
                          Step("fill_.Scalar", (Res(1, 0), 1e10))]
    return _prog(inputs, steps, [Res(0, 0), Res(2, 0)])


def _flatten_of_a_row_major_result():
    """flatten_dense_tensors of an element-wise result of a channels_last input: the CPU's result
    is channels_last (flattening copies it), the device's row-major (flattening views it), so a
    later write into the result reaches the flattened tensor on the device only."""
    x = torch.arange(24, dtype=torch.float32).reshape(2, 3, 2, 2) - 11.5
    return _prog([(x, "CL", False)],
                 [Step("abs", (In(0),)), Step("flatten_dense_tensors", (TList((Res(0),)),)),
                  Step("neg_", (Res(0),)), Step("mul.Tensor", (Res(1), 2.0))])


def _conv_weight_nan_in_the_padding_past_the_range():
    """A float weight gradient whose terms are 2 * inf, finite ones of 3.4e38 and a NaN output
    gradient meeting only the padding: the CPU's float sums pass the range before the infinity
    (NaN), its float64 step multiplies the padding (NaN), as the device does; the exact sum with the
    padding skipped, as the CPU's float kernel skips it, is inf. At [0, 0, 1, 0] no sum nears the
    range (the CPU's 1.7e38): there the NaN meets only the padding."""
    f32, inf, nan = F32MAX, math.inf, math.nan
    x = torch.tensor([[[[-1.23, -0.47, -0.18, -1.58, -1.0, 0.5, 0.22, 0.24],
                        [1.0, -0.0, 1.79, f32, 0.36, 710.0, -1.2e-38, -0.86],
                        [f32, 1.22, 1.12, 1.59, 0.5, -0.41, -1.91, 1.51]]],
                      [[[710.0, inf, -0.61, -0.59, -1.6, 0.77, -2.18, 1.2e-38],
                        [-1.35, -1.24, 1.62, 0.42, 0.66, 2.0, 2.41, 0.42],
                        [-0.6, -1.06, 0.2, 0.85, -0.78, 1.06, -0.91, f32]]]])
    g = torch.tensor([[[[1e30, 2.35, 0.5, -1.15], [0.43, 0.42, -2.16, 0.14]]],
                      [[[1.34, 2.0, 1.09, 0.0095], [nan, 0.046, 2.39, 1.2e-7]]]])
    w = torch.tensor([[[[1.53, 2.65, 14.03], [-1.2e-38, -12.08, 1.2e-38]]]])
    return _prog([(g, "C", False), (x, "C", False), (w, "C", False)],
                 [Step("convolution_backward_overrideable",
                       (In(0), In(1), In(2), [1, 2], [0, 1], [1, 1], False, [0, 0], 1,
                        [False, True, False]))])


def _LN64_BACKWARD_PAST():
    """float64 layer norm backward over a row of two whose dy * w passes float64's range
    (DBL_MAX * 594): the CPU and the device give NaN, where the exact gradient (-4.7e305,
    4.7e305) is what is left of terms of 1e311."""
    f64 = lambda *v: torch.tensor(v, dtype=torch.float64)  # noqa: E731
    return _prog([(f64(-1.3322519592145867, 0.7514575160185193), "C", False),
                  (f64(F64MAX, F64MAX), "C", False), (f64(-0.2903972215980337), "C", False),
                  (f64(0.9598222838463966), "C", False), (f64(0.0, 594.7809634684895), "C", False),
                  (f64(0.00017435768470023272, 0.0009938435625491033), "C", False)],
                 [Step("native_layer_norm_backward",
                       (In(1), In(0), [2], In(2), In(3), In(4), In(5), [True, True, True]))])


def _silu_and_mul_changed_before_backward(dtype):
    """silu_and_mul of a result changed in place before the backward: the device's autograd saves
    the halves of its float operand (the backward raises), and of the float copy of a half one
    (it does not)."""
    return _prog([(torch.tensor([[1.0, 2.0, 0.5, -1.0], [1.0, 2.0, 3.0, 4.0]], dtype=dtype), "C",
                   True)],
                 [Step("mul.Tensor", (In(0), 2.0)), Step("silu_and_mul", (Res(0),)),
                  Step("mul_.Scalar", (Res(0), 3.0))], [Res(1)])


def _ln_backward_at_a_mean_of_the_largest():
    """float layer norm backward of rows all FLT_MAX at their mean: the CPU's sums of dy * w * x
    pass the range (NaN at some elements), the device's gradient is the exact one's (xhat is
    0), within the rounding of its own terms."""
    g = torch.Generator().manual_seed(1)
    dy, w = torch.randn(4, 64, generator=g) * 1e-3, torch.randn(64, generator=g)
    return _prog([(dy, "C", False), (torch.full((4, 64), F32MAX), "C", False),
                  (torch.full((4, 1), F32MAX), "C", False),
                  (torch.full((4, 1), 316.25), "C", False), (w, "C", False),
                  (torch.zeros(64), "C", False)],
                 [Step("native_layer_norm_backward",
                       (In(0), In(1), [64], In(2), In(3), In(4), In(5), [True, True, False]))])


def _conv64_summed_past_the_range():
    """float64 custom convolution whose products pass the range (-DBL_MAX * -1.2) where the
    exact sums are finite (-1.24e308): the device's value is the exact one."""
    w = torch.tensor([[[[0.05], [-0.2], [1e4]], [[-0.58], [-1.66], [0.27]],
                       [[1.04], [-1.13], [-1.48]]],
                      [[[-0.08], [1.0], [1.98]], [[-0.76], [-1.2], [0.1]],
                       [[-F64MAX], [0.89], [-0.52]]]], dtype=torch.float64)
    return _prog([(torch.full((1, 3, 1, 3), -F64MAX, dtype=torch.float64), "C", False),
                  (w, "C", False), (torch.tensor([1e-3, 1e-3], dtype=torch.float64), "C", False)],
                 [Step("mira_conv2d", (In(0), In(1), In(2), [1, 1], [1, 1], [1, 1], 1))])


def _gemm_into_an_integer_out():
    """A float custom matrix product of ten 0.1 into an int64 out=: 1.0000000149 exactly, which
    a float sum in another order leaves below 1."""
    return _prog([(torch.full((1, 10), 0.1), "C", False), (torch.ones(10, 1), "C", False)],
                 [Step("mira_gemm.out", (In(0), In(1), None),
                       (("out", New((0,), torch.int64, 7)),))])


@pytest.mark.parametrize("prog", [
    # a bool mask the CPU refuses to broadcast: the device cannot run the step at all
    _prog([(torch.randn(6, 3, 1), "C", False),
           (torch.tensor([True, False, True, True, False, True]), "C", False),
           (torch.tensor([2, 0]), "C", False), (torch.tensor([True]), "C", False)],
          [Step("index.Tensor", (In(0), TList((In(1), In(2), In(3)))))]),
    # raw reads of a result the CPU keeps channels_last: restrided in place, and viewed
    _prog([(_CL, "CL", False)], [Step("mul.Tensor", (In(0), 2.0)),
                                 Step("as_strided_", (Res(0), [7], [1], 17))]),
    _prog([(_CL, "CL", False)],
          [Step("mul.Tensor", (In(0), 2.0)),
           Step("neg", (View(Res(0), (("as_strided", ((20, 4), (1, 1))),)),))]),
    # the same reads, then the result itself: what the raw view holds on the CPU is not written
    # into the device's storage, laid out otherwise
    _prog([(_CL, "CL", False)], [Step("mul.Tensor", (In(0), 2.0)),
                                 Step("_reshape_alias", (Res(0), [24], [1])),
                                 Step("neg", (Res(0),))]),
    _prog([(_CL, "CL", False), (torch.zeros(24), "C", False)],
          [Step("mul.Tensor", (In(0), 2.0)),
           Step("resize_as_", (View(Res(0), (("permute", (0, 2, 3, 1)),)), In(1))),
           Step("neg", (Res(0),))]),
    # a window into an out= the CPU restrides to row-major (im2col), read inside a list operand
    _prog([(torch.arange(14, dtype=torch.float64).reshape(1, 2, 7) - 6.5, "C", False),
           (torch.randn(23, 2, dtype=torch.float64), "C", False)],
          [Step("im2col.out", (In(0), [1, 2], [1, 1], [1, 0], [1, 2]),
                (("out", New((12, 2), torch.float64, 7, (("transpose", (-1, -2)),))),)),
           Step("stack", (TList((View(Res(0), (("as_strided", ((23, 2), (1, 1))),)), In(1))),
                          1))]),
    # the same window refused by both, then the out= itself
    _prog([(torch.randn(3, 3, 7), "C", False)],
          [Step("im2col.out", (In(0), [1, 1], [2, 1], [1, 0], [2, 2]),
                (("out", New((12, 3), torch.float32, 7, (("transpose", (-1, -2)),))),)),
           Step("bitwise_and.Tensor", (View(Res(0), (("as_strided", ((34, 3), (1, 1))),)),
                                       Zero(-0.0, torch.float32, False))),
           Step("log_softmax.int", (Res(0), 0, None))]),
    # both refuse the cast to the out= dtype; the CPU wrote into the out= first (and resized it)
    _prog([(torch.randn(3, 4), "C", False)],
          [Step("mean.out", (In(0), [], False), (("out", New((), torch.bool, False)),))]),
    _prog([(torch.randn(2, 7, 2, 5).half(), "C", False)],
          [Step("mean.out", (In(0), [0, 2, 3], True),
                (("out", New((1, 7, 1, 1, 2), torch.uint8, 7)),))]),
    # an out= the CPU resized before refusing keeps its shape: a view made for the resized shape
    # cannot be built, and the step raises on both sides
    _prog([(torch.randn(2, 3, dtype=torch.float64), "C", False),
           (torch.randn(2, 5, 1).half(), "C", False)],
          [Step("constant_pad_nd", (In(0), [1, 2, -1, 2], 0.5)),
           Step("im2col.out", (In(1), [3, 1], [1, 1], [0, 0], [2, 1]), (("out", Res(0)),)),
           Step("cumsum", (View(Res(0), (("permute", (2, 0, 1)),)), 3))]),
    # a float32 sin (one ulp off, as the tolerance of sin allows) into a float64 out=
    _prog([(torch.tensor([[0, -1], [1, 2]], dtype=torch.int32), "C", False)],
          [Step("sin.out", (In(0),), (("out", New((0,), torch.float64, 7)),))]),
    # the CPU's batch norm gradient reads a strided weight as if it were contiguous: the device
    # gives the CPU's answer for a contiguous weight
    _prog([(torch.tensor([[1.0, 2.0, 3.0], [0.5, -1.0, 2.0]], dtype=torch.float64), "C", False),
           (torch.tensor([[0.3, -1.2, 2.0], [1.1, 0.4, -0.7]], dtype=torch.float64), "C", False),
           (torch.tensor([2.0, 5.0, -3.0], dtype=torch.float64), "step", False),
           (torch.tensor([0.1, 0.2, 0.3], dtype=torch.float64), "C", False),
           (torch.tensor([1.5, 0.5, 2.0], dtype=torch.float64), "C", False)],
          [Step("native_batch_norm_backward", (In(0), In(1), In(2), None, None, In(3), In(4),
                                               True, 1e-5, [True, False, False]))]),
    # an infinite weight: the CPU's contiguous path gives NaN where its strided path and the
    # device give the infinity
    _prog([(torch.tensor([[-1.1, 0.77], [0.92, -0.53], [-0.92, 1.77], [1.59, -0.003]]), "C",
            False), (torch.tensor([math.inf, math.inf]), "C", False),
           (torch.tensor([12.2, 0.7]), "C", False)],
          [Step("native_batch_norm", (In(0), In(1), In(2), None, None, True, 0.1, 1e-3))]),
    # hardswish at float64's largest: the CPU's x * 6 overflows before its division by 6
    _prog([(torch.tensor([1.7976931348623157e308, -1.0, 2.5], dtype=torch.float64), "C", False)],
          [Step("hardswish", (In(0),))]),
    # elu's gradient at a NaN input: NaN in the CPU's vector body, the plain gradient in its tail
    _prog([(torch.ones(33), "C", False), (torch.full((33,), math.nan), "C", False)],
          [Step("elu_backward", (In(0), 1.0, 1.0, 1.0, False, In(1)))]),
    # float32 layer norm squares 1e30: the CPU's NaN, the float64 reference's finite values
    _prog([(torch.tensor([[1e30, 1.0, -3.0], [2.0, 1.0, -3.0]]), "C", False)],
          [Step("native_layer_norm", (In(0), [3], None, None, 1e-5))]),
    # float64 layer norm of values near the range's end: the CPU's square overflows into NaN
    _prog([(torch.tensor([[1.7976931348623157e308, 1.0, -8.9e307], [2.0, 1.0, -3.0]],
                         dtype=torch.float64), "C", False),
           (torch.tensor([1.5, -2.0, 0.5], dtype=torch.float64), "C", False)],
          [Step("native_layer_norm", (In(0), [3], In(1), None, 0.0))]),
    # gelu_backward of a float input with a float64 grad: the CPU's oneDNN path refuses it
    _prog([(torch.tensor([0.5, -1.0, 2.0, 0.0], dtype=torch.float64), "C", False),
           (torch.tensor([0.3, -0.2, 1.5, 4.0]), "C", False)],
          [Step("gelu_backward", (In(0), In(1)))]),
    # layer norm of a row whose infinity sits where the CPU's vector loop gives it as the mean
    _prog([(torch.tensor([[0.5, -1.0, 2.0, 0.0, 1.0, 3.0, -2.0, math.inf],
                          [0.5, -1.0, 2.0, 0.0, 1.0, 3.0, -2.0, 4.0]]), "C", False)],
          [Step("native_layer_norm", (In(0), [8], None, None, 1e-5))]),
    # a batch variance past float's range: the CPU's running variance becomes NaN (its invstd
    # 0), the float64 computation keeps it
    _prog([(torch.tensor([[-1e30], [0.5], [2.0], [1.0]]), "C", False),
           (torch.zeros(1), "C", False), (torch.tensor([0.75]), "C", False)],
          [Step("_native_batch_norm_legit", (In(0), None, None, In(1), In(2), True, 0.0, 1e-5))]),
    # gradients: rounding noise of a cancellation times a huge gradient
    _prog(_LN_NOISE, _LN_NOISE_STEPS(), [Res(0)]),
    _prog(_BN_NOISE, _BN_NOISE_STEPS(), [Res(0, 0)]),
    _LN64_PAST(),
    # the CPU's float overflows in layer norm's gradient (inf - inf) where the float64 chain, and
    # the device, have float's 3.36e38
    _prog([(torch.tensor([[0.0018865747842937708], [-0.0003887837228830904],
                          [-0.0008163984748534858]]), "C", True),
           (torch.tensor([[0.7667955756187439], [1.1596496105194092], [0.5172325968742371]]), "C",
            False)],
          [Step("native_layer_norm", (In(0), [3, 1], In(1), None, 1e-12)),
           Step("elu", (Res(0, 0), 0.001, 10000.0, -128))], [Res(1)]),
    # elu_backward's own gradient at a NaN input: the CPU's scalar tail gives the plain gradient,
    # its vector body (and the device) NaN
    _prog([(torch.tensor([0.001, 0.84, 0.21, math.nan, 0.2, math.inf, math.inf, -0.28],
                         dtype=torch.float16), "C", True),
           (torch.tensor([-0.03, -0.74, 0.06, -0.3, -0.67, 1.25, -6e-5, -0.09],
                         dtype=torch.float16), "C", True)],
          [Step("elu_backward", (In(1), 100.0, 0.5, math.inf, False, In(0)))], [Res(0)]),
    # the same at a NaN that the CPU's step made (the square root of its rounding noise below 0,
    # where the device had 0 and got the CPU's value): the reference starts each step from the
    # CPU's values, as the device does
    _prog([(torch.tensor([-1.1397204399108887]), "C", True),
           (torch.tensor([0.0005946916062384844]), "C", False),
           (torch.tensor([-1.1397204399108887]), "C", False),
           (torch.tensor([316.227783203125]), "C", False), (torch.tensor([1.0761213302612305]), "C",
                                                            False),
           (torch.tensor([7.394944190979004]), "offset", False),
           (torch.tensor([-8.205544471740723]), "C", True)],
          [Step("native_layer_norm_backward", (In(1), In(0), [1], In(2), In(3), In(4), In(5),
                                               [True, True, False])),
           Step("sqrt_", (Res(0, 1),)),
           Step("elu_backward", (In(6), -math.inf, 0.5, 0.001, False, Res(1)))], [Res(2)]),
    # float64 layer norm whose variance overflows (the CPU's rstd 0, y = bias) beside a row whose
    # infinity the CPU gives as the mean: the long-double reference still judges the first
    _prog([(torch.tensor([[0.5, -1.0, 2.0, 0.0, 1.0, 3.0, -2.0, math.inf],
                          [2.0, 93.3, -279.6, 1e-30, 798.9, -0.0, F64MAX, 935.0]],
                         dtype=torch.float64), "C", False),
           (torch.full((8,), F64MAX, dtype=torch.float64), "C", False),
           (torch.tensor([-114.2, -63.5, 1790.6, -551.6, -536.6, -940.5, -298.2, 543.1],
                         dtype=torch.float64), "C", False)],
          [Step("native_layer_norm", (In(0), [8], In(1), In(2), 0.0))]),
    # float32 layer norm of a row holding -FLT_MAX and FLT_MAX: the CPU's Welford combine
    # overflows to NaN; the device's statistics are float64's within a reduction's rounding
    _prog([(torch.tensor([[-F32MAX, F32MAX, -0.9292076230049133]]), "C", False)],
          [Step("native_layer_norm", (In(0), [3], None, None, 1e-12))]),
    # float64 layer norm backward: dy * x past the range in the CPU's sum (inf - inf)
    _prog([(torch.tensor([[1.0, F64MAX, -0.5]], dtype=torch.float64), "C", False),
           (torch.tensor([[0.5, -1.4, 0.9]], dtype=torch.float64), "C", False),
           (torch.tensor([1e-3, 7.8e-4, 2e-3], dtype=torch.float64), "C", False),
           (torch.zeros(3, dtype=torch.float64), "C", False)],
          [Step("native_layer_norm", (In(1), [3], In(2), None, 1e-5)),
           Step("native_layer_norm_backward", (In(0), In(1), [3], Res(0, 1), Res(0, 2), In(2),
                                                In(3), [True, True, True]))]),
    # sinh of integers near float's limit: the CPU's vector body overflows, its tail does not
    _prog([(torch.full((40,), 89, dtype=torch.int8), "C", False)], [Step("sinh", (In(0),))]),
    # float64 mm whose products leave the range: the CPU's NaN, the long-double -inf
    _prog([(torch.full((2, 8), F64MAX, dtype=torch.float64), "C", False),
           (torch.tensor([[0.26], [-1.77], [-0.79], [1.08], [-2.35], [-1.55], [1.82], [-0.37]],
                         dtype=torch.float64), "C", False)],
          [Step("mm", (In(0), In(1)))]),
    # addmm whose product part rounds to -inf beside an infinite self: inf, or NaN for a
    # column-major mat2, on the CPU
    _prog([(torch.full((1, 2), math.inf), "C", False),
           (torch.tensor([[-869.341064453125, 0.5, -F32MAX]]), "C", False),
           (torch.tensor([[F32MAX] * 2, [2.9e-39] * 2, [-1.4031767845153809] * 2]), "C", False)],
          [Step("addmm", (In(0), In(1), In(2)), (("beta", 2), ("alpha", 1.5)))]),
    # GELU's derivative near its zero: two terms of 0.4 cancel to 0.005 (a strided input takes
    # the CPU's scalar loop, which rounds the product the vector body fuses)
    _prog([(torch.full((3,), 1.8602913210407543, dtype=torch.float64), "C", False),
           (torch.full((3,), -0.7456708330039946, dtype=torch.float64), "step", False)],
          [Step("gelu_backward", (In(0), In(1)))]),
    # an integer addmm_ whose mat2 is self: the CPU reads elements it has already written
    _prog([(torch.tensor([[3, -5], [4, 3]], dtype=torch.int32), "C", False),
           (torch.tensor([[1989807988, 2032321419, 1224930867], [1085374475, 1, 1755447407]],
                         dtype=torch.int32), "C", False)],
          [Step("addmm_", (In(1), In(0), In(1)), (("beta", 1), ("alpha", -2)))]),
    # float64 batch norm whose channel sum leaves the range: the CPU's invstd 0 and NaN where
    # the long-double statistics keep a momentum of 0's running variance, and equal values' bias
    _prog([(torch.tensor([[-0.598], [F64MAX]], dtype=torch.float64), "C", False),
           (torch.zeros(1, dtype=torch.float64), "C", False),
           (torch.ones(1, dtype=torch.float64), "C", False)],
          [Step("_native_batch_norm_legit", (In(0), None, None, In(1), In(2), True, 0.0, 1e-5))]),
    _prog([(torch.full((4, 1), -F64MAX, dtype=torch.float64), "C", False),
           (torch.tensor([1.5], dtype=torch.float64), "C", False)],
          [Step("native_batch_norm", (In(0), None, In(1), None, None, True, 1.0, 1e-3))]),
    # a float64 weight gradient whose terms are past the range with both signs: the CPU gives
    # NaN for contiguous operands and inf for channels_last ones
    _prog(_CONV_MIXED, _CONV_MIXED_STEPS),
    # the same of the positive and of the negative terms past the range with a float64 infinity
    # times a subnormal: the CPU's NaN, the device's fused sum's inf
    _prog([(torch.tensor([[[[math.inf], [-F64MAX]]]], dtype=torch.float64), "C", False),
           (torch.tensor([[[[5e-324], [3.0]]]], dtype=torch.float64), "C", False),
           (torch.ones(1, 1, 1, 1, dtype=torch.float64), "C", False)],
          [Step("convolution_backward_overrideable",
                (In(1), In(0), In(2), [1, 1], [0, 0], [1, 1], False, [0, 0], 1,
                 [False, True, False]))]),
    _prog(_CONV_ORDER, _CONV_ORDER_STEPS),
    _prog(_CONV_NOISE, _CONV_NOISE_STEPS),
    _conv_weight_past(), _conv_bias_past(),
    # half layer norm of equal values: the CPU's half path keeps a residue of rstd * mean (and
    # gives -inf at an infinite weight), its float and double ones 0 (and NaN)
    _prog([(torch.full((1, 2, 8), 88.8125, dtype=torch.float16), "C", False),
           (torch.tensor([119.6875, 622.5, -math.inf, 207.625, -4.67578125, -2354.0, -95.375,
                          -961.5], dtype=torch.float16), "C", False)],
          [Step("native_layer_norm", (In(0), [8], In(1), None, 1e-12))]),
    _prog(_ADDMM_ROW, _ADDMM_ROW_STEPS),
    # mm of a row whose terms overflow with both signs: the CPU's NaN for 16 rows, its inf for
    # the row alone
    _prog([(_mm_rows(), "C", False), (torch.full((8, 1), -1e30), "C", False)],
          [Step("mm", (In(0), In(1)))]),
    _prog(_mm_both_signs(), [Step("mm", (In(0), In(1)))]),
    _prog(_mm_both_signs(), _MM_BOTH_SIGNS_OUT),
    _prog(_ADDMM_COLUMN, _ADDMM_COLUMN_STEPS),
    # float64 adaptive average of a window whose sum passes the range: the CPU's sum gives -inf,
    # the window's mean is finite
    _prog([(torch.tensor([[[-842.69, -175.49, F64MAX, -0.42, -305.37, -F64MAX, -F64MAX]]],
                         dtype=torch.float64), "C", False)],
          [Step("adaptive_avg_pool1d", (In(0), [1]))]),
    # a float64 product (whose reference reads the operand through numpy), then the operand
    # resized: its storage stays resizable on the CPU as on the device
    _prog([(torch.tensor([0.5, 3.0], dtype=torch.float64), "C", False)],
          [Step("prod", (In(0),)), Step("resize_", (In(0), [3, 1, 3]))]),
    # ... and after a float64 batch norm's channel means
    _prog([(torch.tensor([[0.5], [3.0], [-1.0]], dtype=torch.float64), "C", False),
           (torch.zeros(1, dtype=torch.float64), "C", False),
           (torch.ones(1, dtype=torch.float64), "C", False)],
          [Step("_native_batch_norm_legit", (In(0), None, None, In(1), In(2), True, 0.1, 1e-5)),
           Step("resize_", (In(0), [3, 3]))]),
    # ... and after a float64 GELU gradient's reference
    _prog([(torch.tensor([[-0.42], [-0.97], [0.77]], dtype=torch.float64), "C", False),
           (torch.tensor([[10.4], [-5.7], [-5.97]], dtype=torch.float64), "C", False)],
          [Step("gelu_backward", (In(0), In(1)), (("approximate", "tanh"),)),
           Step("resize_", (In(0), [3, 2]))]),
    # ... and after a float64 batch norm gradient's bound of its terms (the weight resized)
    _prog([(torch.tensor([[0.5], [-2.0], [1.5]], dtype=torch.float64), "C", False),
           (torch.tensor([[1.0], [3.0], [-1.0]], dtype=torch.float64), "C", False),
           (torch.tensor([0.75], dtype=torch.float64), "C", False),
           (torch.tensor([1.0], dtype=torch.float64), "C", False),
           (torch.tensor([0.6], dtype=torch.float64), "C", False)],
          [Step("native_batch_norm_backward", (In(0), In(1), In(2), None, None, In(3), In(4),
                                               True, 1e-5, [True, True, True])),
           Step("resize_", (In(2), [3, 3]))]),
    # float64 GELU gradient (tanh) of an integer gradient where the derivative crosses zero: its
    # terms cancel to 6.5e-4 of themselves
    _prog([(torch.tensor([-168925640, 3, -7], dtype=torch.int32), "C", False),
           (torch.tensor([-0.7509525588051382, -0.75, 0.5], dtype=torch.float64), "C", False)],
          [Step("gelu_backward", (In(0), In(1)), (("approximate", "tanh"),))]),
    # float64 add with an alpha a float cannot hold: the device's product alone rounds to -0 and
    # the sum to +0, the CPU's fused sum is -0
    _prog([(torch.zeros(3, dtype=torch.float64), "C", False),
           (torch.full((3,), -torch.finfo(torch.float64).tiny, dtype=torch.float64), "C", False)],
          [Step("add.Tensor", (In(0), In(1)), (("alpha", 1e-40),))]),
    # a variance without degrees of freedom of values whose float mean overflows: the CPU's inf,
    # the float64 NaN
    _prog([(torch.full((3,), 1.7014117331926443e+38), "C", False)],
          [Step("var.correction", (In(0),), (("correction", 100.0),))]),
    _ln_inf_weight(),
    _ln64_bias_past(),
    _LN_CANCEL(),
    _ln64_noise(),
    _ln64_double_past(),
    _COSH64_EDGE(),
    _BN_EVAL_CANCEL(),
    # int64 extremes summed into a float32 out=: they cancel in float, in the sum's order
    _prog([(torch.tensor([-2**63, 5, 2**63 - 2, -3, 6, -2**63, 2, 7, 2**63 - 2, -1, 4, 3,
                          -2**63, 2**63 - 2, 1, 9] * 16).reshape(16, 1, 16), "C", False)],
          [Step("sum.IntList_out", (In(0), [0, 1, 2], False),
                (("out", New((), torch.float32, 7)),))]),
    # float64 variances past the range along a dimension: the CPU's running mean meets an
    # infinity (NaN, or -inf), the exact variance is inf
    _VAR64_PAST(),
    # float64 sums and products whose terms overflow beside an infinity: the CPU's NaN of its
    # order (M + M = inf, then -inf; 1e-400 = 0, then inf), the long-double infinity
    _prog([(torch.tensor([F64MAX, F64MAX, -math.inf], dtype=torch.float64), "C", False)],
          [Step("sum.dim_IntList", (In(0), [0]))]),
    _prog([(torch.tensor([1e-200, 1e-200, -math.inf], dtype=torch.float64), "C", False)],
          [Step("prod.dim_int", (In(0), 0))]),
    # a float product of 131 factors of 1e-3 and -inf: the CPU's lanes underflow to 0 before
    # they meet the infinity (NaN, in float and in float64), the exact product is -inf
    _prog([(_tiny_factors_beside_an_infinity(), "C", False)], [Step("prod", (In(0),))]),
    # batch norm's out form in training: for an input dense in no memory format the CPU takes
    # save_mean's previous values (7) as the batch mean, running mean included (and gives -inf
    # for an infinite weight where the batch's deviation is positive)
    _prog([(torch.tensor([[-1.2e-38], [1.08]]), "step", False),
           (torch.tensor([math.inf]), "C", False), (torch.tensor([-0.5]), "C", False),
           (torch.tensor([0.95]), "C", False), (torch.tensor([0.61]), "C", False)],
          [Step("native_batch_norm.out", (In(0), In(1), In(2), In(3), In(4), True, 0.5, 1e-5),
                (("out", New((2, 1), torch.float32, 7)),
                 ("save_mean", New((2,), torch.float32, 7, (("step", (0, 2)),))),
                 ("save_invstd", New((0,), torch.float32, 7))))]),
    _prog([(torch.tensor([[15.3, 3.86, 6.59], [10.06, 1.23, 6.47]], dtype=torch.float16), "T",
            False),
           (torch.tensor([0.61, -1.69, 0.08], dtype=torch.float16), "C", False),
           (torch.tensor([1.4, 0.64, 1.48], dtype=torch.float16), "C", False),
           (torch.tensor([0.72, 0.72, 1.3], dtype=torch.float16), "C", False)],
          [Step("native_batch_norm.out", (In(0), In(1), None, In(2), In(3), True, 0.1, 1e-3),
                (("out", New((2, 3), torch.float16, 7)),
                 ("save_mean", New((3,), torch.float16, 7)),
                 ("save_invstd", New((3,), torch.float16, 7))))]),
    # ... and for a contiguous one it fuses x * (invstd * weight) + (bias - mean * invstd * weight):
    # inf - inf, NaN, at an infinite weight where the step-by-step value is -inf
    _prog([(torch.tensor([[-1.64, -1.0, -2.53], [0.65, -0.33, -math.inf]]), "C", False),
           (torch.tensor([math.inf, -955.8, -617.6]), "C", False),
           (torch.tensor([0.97, 1.31, 1.38]), "C", False),
           (torch.tensor([1.4, 0.89, 0.96]), "C", False)],
          [Step("native_batch_norm.out", (In(0), In(1), None, In(2), In(3), True, 1.0, 1e-3),
                (("out", New((2, 3), torch.float32, 7)),
                 ("save_mean", New((6,), torch.float32, 7, (("step", (0, 2)),))),
                 ("save_invstd", New((3,), torch.float32, 7))))]),
    # ... whose running mean then follows the stale mean: finite beside an infinite batch mean,
    # where the functional form (and the device) give momentum 0 times it, NaN
    _prog([(torch.tensor([[1.0, 2.0], [math.inf, 3.0], [0.5, 1.0]]), "T", False),
           (torch.tensor([0.2, 0.1]), "C", False), (torch.tensor([1.0, 2.0]), "C", False)],
          [Step("native_batch_norm.out", (In(0), None, None, In(1), In(2), True, 0.0, 1e-5),
                (("out", New((3, 2), torch.float32, 7)),
                 ("save_mean", New((2,), torch.float32, 7)),
                 ("save_invstd", New((2,), torch.float32, 7))))]),
    # float64 batch norm backward whose sums carry terms of 1e6 into a dx of 37: the CPU's sum
    # in order and the device's tree each lie within a rounding of the terms
    _bn_backward_sums(),
    # float cosh and sinh of 89 (finite, 2.24e38): the CPU's vector body overflows its exp, its
    # scalar tail does not
    _prog([(torch.arange(40, dtype=torch.uint8) % 3 + 88, "C", False)],
          [Step("cosh.out", (In(0),), (("out", New((0,), torch.float32, 7)),)),
           Step("sinh", (In(0),))]),
    # a float product computed in float64 that overflows before its zero factor: the CPU's NaN,
    # the exact product's -0
    _prog([(torch.cat([torch.full((1, 39), -1e30), torch.zeros(1, 1)], 1), "C", False)],
          [Step("prod.dim_int", (In(0), 1, True), (("dtype", torch.float64),)),
           Step("prod.int_out", (In(0), 1, True),
                (("out", New((1, 1), torch.float64, 7)),))]),
    # the same of an integer product into a float64 out=, which the CPU takes in float64
    _INT_PROD_PAST(),
    # and into a half out= (the product of 0..999)
    _INT_PROD_HALF(),
    # float64 GELU below 0, where 1 + erf cancels: the CPU and the device each some ulp of erf
    # off the exact value, apart
    _prog([(torch.tensor([-2.769358076409033, -3.1, -2.2], dtype=torch.float64), "C", False)],
          [Step("gelu", (In(0),))]),
    _GELU_TANH64(),
    _GELU_TANH64_BACKWARD(),
    _FAST_GELU64_BACKWARD(),
    _GELU64_BACKWARD(),
    _ln64_past_beside_gelu_backward(),
    # a set holding both zeros: the CPU's whole-tensor max and min pick either one by the zeros'
    # places in their vector loops, whatever the layout (in a short row the later), the device
    # the first here ...
    _prog([(torch.tensor([[-0.0, 0.0, 0.0, 0.0, -0.0], [0.0, -0.0, 0.0, 0.0, -0.0]]), "C", False)],
          [Step("max", (In(0),))]),
    _prog([(torch.tensor([-0.0, 0.0], dtype=torch.float64), "C", False)], [Step("min", (In(0),))]),
    # ... and amax and amin (here the CPU's answer is the first zero in every layout, the device's
    # lane tree gives the later)
    _prog([(torch.tensor([-3.0, -0.0, -1.5, -3.0, 0.0, -1.5, -3.0, -1.5]), "C", False)],
          [Step("amax", (In(0),))]),
    _prog([(torch.tensor([[3.0, 0.0, 1.5, 3.0, -0.0, 1.5, 3.0, 1.5]] * 2, dtype=torch.float64),
            "C", False)],
          [Step("amin.out", (In(0), [1], True), (("out", New((0,), torch.float64, 7)),))]),
    _BN64_CANCEL(),
    # float64 equal values whose sum leaves the range, with eps 0: the CPU's NaN, the bias (the
    # CPU's invstd of a zero variance with eps 0 is 0)
    _prog([(torch.full((4, 1, 2), -F64MAX, dtype=torch.float64), "C", False),
           (torch.tensor([0.76], dtype=torch.float64), "C", False),
           (torch.zeros(1, dtype=torch.float64), "C", False),
           (torch.ones(1, dtype=torch.float64), "C", False)],
          [Step("_native_batch_norm_legit", (In(0), None, In(1), In(2), In(3), True, 1.0, 0.0))]),
    _BN_PAST_INF_WEIGHT(),
    # batch norm out= of a strided input of float's largest values: the CPU takes the stale mean
    # and its functional form's float sum overflows (running variance inf) where its contiguous
    # form, and the device, keep the running variance
    _prog([(torch.full((7, 2), F32MAX), "T", False), (torch.tensor([0.74, 0.5]), "C", False),
           (torch.tensor([0.95, 1.2]), "C", False)],
          [Step("native_batch_norm.out", (In(0), None, None, In(1), In(2), True, 0.1, 1e-5),
                (("out", New((7, 2), torch.float32, 7)),
                 ("save_mean", New((2,), torch.float32, 7)),
                 ("save_invstd", New((2,), torch.float32, 7))))]),
    # batch norm out= (transposed) of a float channel whose variance and whose x - mean at the
    # largest values leave the range: the CPU's invstd is 0 (NaN there step by step, the bias in
    # its contiguous form), the device gives the finite normalised value
    _prog([(torch.tensor([[F32MAX, 1.5], [-F32MAX, -0.25], [-F32MAX, 2.0], [0.5, 0.75]]), "C",
            False),
           (torch.tensor([-0.3, 0.4]), "C", False), (torch.tensor([0.5, 1.0]), "C", False),
           (torch.tensor([0.9, 1.1]), "C", False)],
          [Step("native_batch_norm.out", (In(0), None, In(1), In(2), In(3), True, 1.0, 0.0),
                (("out", New((2, 4), torch.float32, 7, (("transpose", (0, 1)),))),
                 ("save_mean", New((2,), torch.float32, 7)),
                 ("save_invstd", New((2,), torch.float32, 7))))]),
    # layer norm over rows of two: the input's gradient is its operator's rounding noise
    _LN_TWO_64(),
    _LN_TWO_32(),
    # a convolution's gradient in a chain: the rounding of its own cancelling terms
    _conv_grad_cancel(),
    # a long row's mean some ulps off: the variance gradient of a constant row
    _VAR64_CONSTANT_ROW(),
    # layer norm backward at the mean of 1e30: the CPU's float NaN, its float64 0
    _LN_BACKWARD_AT_THE_MEAN(),
    # batch norm out= of a strided channel of -FLT_MAX: the CPU's float mean -inf
    _BN_OUT_STRIDED_MAX(),
    # float64 layer norm backward past the range beside a float bias
    _LN64_BACKWARD_FLOAT_BIAS(),
    # half sub with an alpha: the CPU's scalar tail's zero
    _HALF_SUB_ALPHA(),
    # a float64 matrix product's gradient where 1e30 and -1e30 cancel
    _MM64_GRAD_CANCEL(),
    # layer norm's weight gradient past FLT_MAX by less than its rounding
    _LN_WEIGHT_GRAD_AT_THE_EDGE(),
    # float64 layer norm's output at DBL_MAX
    _LN64_AT_THE_EDGE(),
    # and float's at FLT_MAX, against a reference an ulp inside it
    _LN_AT_THE_EDGE(),
    # addmm's alpha in each term, as the CPU's product of the scaled mat2
    _addmm_alpha_in_the_terms(),
    # batch norm out= of one element per channel: the bias, exactly
    _BN_ONE_ELEMENT(),
    # batch norm out= whose save_invstd channels share one location
    _bn_shared_invstd("C"),
    _bn_shared_invstd("T"),
    # the same past float64's range (its terms bounded in a wider range)
    _LN64_BACKWARD_PAST(),
    # a float gradient within its chain's rounding noise of 0, of the other sign
    _ln_second_sign(),
    # NaN where the float64 chain's infinity times a residue is inf
    _ln_inf_weight_second(),
    # infinities of the other sign from the CPU's where the chain's noise passes the range
    _BN_SECOND_PAST(),
    # a float64 gradient that is an ulp of terms past the range
    _ln64_grad_past_weight(),
    # a float64 gradient that is the saved mean's rounding times a weight of 1e30
    _bn64_grad_of_the_mean_rounding(),
    # a float weight gradient whose -inf meets only the padding: the exact sum of the others
    _conv_padding_inf(),
    # at an infinite weight, the sign of x - mean by the saved mean of an in-order sum
    _bn_mean_beside_float_max(),
    # the exact sum where the CPU's float makes NaN of terms past the range, beside an infinity
    _conv_mixed_beside_inf(),
    # and where its float64 sum loses terms beside products of 1e60 that cancel
    _conv_cancel_beside_1e30(),
    # the running mean the CPU leaves for a contiguous input, of a strided one
    _bn_running_mean_by_layout(),
    # a non-finite second derivative where the chain in float overflows in some orders
    _ln_second_past_the_range(),
    # batch norm statistics of a channel whose variance passes float's range, in double (also
    # where the out= is refused after they are written)
    _bn_out_variance_past_float(), _bn_out_variance_past_float(torch.int32),
    # the exact sum of softmax gradients where the CPU's float64 one passes the range
    _softmax64_backward_past("_log_softmax_backward_data"),
    _softmax64_backward_past("_softmax_backward_data"),
    # a gradient judged against the wider chain beside a float out= in the chain
    _bn64_grad_beside_a_float_out(),
    # a view on one side and a copy on the other, by the layout of their operand
    _flatten_of_a_row_major_result(),
    # the exact float weight gradient where the CPU's sums pass the range beside an infinity
    # and its float64 step multiplies a NaN in the padding
    _conv_weight_nan_in_the_padding_past_the_range(),
    # a float softmax gradient that cancels terms far larger than it
    _log_softmax_reciprocal(),
    # a channel's exact sums beside a channel holding -inf
    _bn_eval_cancel_beside_inf(),
    # a float weight gradient whose parts pass the range of both signs, beside a NaN that meets
    # its tap only in the padding
    _conv_parts_past_the_range_beside_nan_in_the_padding(),
    # a batch norm weight gradient whose channel sum cancels terms of 1e30, in another order
    _bn_eval_sum_order(),
    # a float64 convolution gradient whose terms' magnitudes pass the range
    _conv64_transposed_dbl_max(),
    # the input gradient of batch norm in eval mode through a strided weight, element by element,
    # beside an infinity
    _bn_eval_strided_weight(),
    # a float64 weight gradient through autograd: the exact sum beside an infinity
    _conv64_weight_gradient_past_the_range_beside_inf(),
    # half rsub with an alpha: the CPU's scalar tail rounds the product first
    _half_rsub_alpha(),
    # a refused batch norm out= of a strided input: the device's batch mean within the rounding
    # of a channel sum that cancels
    _bn_out_refused_cancelling_channel(),
    # layer norm backward's infinities of either sign where the terms' rounding passes the range
    _ln_backward_infinities_within_the_noise(),
    # integer division by zero into indices saved for a backward
    _int_div_zero_into_saved_indices(),
    # a float64 gradient's mm of an infinity between two overflowing terms
    _mm64_gradient_of_an_infinity_between_overflows(),
    # a float result of bools meeting a widened operand in the gradients' reference chain
    _float_of_bools_in_the_widened_chain(),
    # an integer tensor that requires grad after an in-place step
    _masked_fill_of_an_expanded_int8_by_a_differentiable_value(),
    # a transposed convolution's weight gradient of an empty grad_output
    _transposed_weight_gradient_of_an_empty_grad(),
    # a gradient both sides refuse to accumulate into a broadcast bound
    _clamp_gradient_into_a_broadcast_bound(),
    # a transposed convolution's weight gradient of a channels_last weight at the cropped border
    _transposed_weight_gradient_of_a_channels_last_weight(),
    _transposed_convolution_of_a_channels_last_weight(),
    # an in-place addmm_ whose self of 1e7 cancels against its product: the rounding of terms
    # of the magnitude self held, not of the result it now holds
    _prog([(torch.tensor([[11579120.532873342], [4474598.858751694], [2477294.8219281184]],
                         dtype=torch.float64), "C", False),
           (_ADDMM_CANCEL_MAT1, "C", False), (_ADDMM_CANCEL_MAT2, "C", False)],
          [Step("addmm_", (In(0), In(1), In(2)), (("beta", -1), ("alpha", -2)))]),
    # eval-mode batch norm's weight gradient of dy FLT_MAX beside x of 1e30 and -1e30: their
    # terms of 3e68 cancel exactly, leaving -5e39, -inf in float (the float64 computation's 0
    # and the CPU's NaN are roundings of those terms)
    _prog([(torch.full((2, 1, 2, 3), F32MAX), "C", False),
           (torch.tensor([-1.9233864545822144, 1e30, 0.6700485944747925, -0.5365910530090332,
                          0.028779411688447, 2.0, 1.672790288925171, 1.0, -1.973736047744751,
                          -1e30, -0.0, -1.0698795318603516]).view(2, 1, 2, 3), "C", False),
           (torch.tensor([-1952.0086669921875]), "C", False),
           (torch.tensor([1.4687931537628174]), "C", False),
           (torch.tensor([1.0298218727111816]), "C", False)],
          [Step("native_batch_norm_backward", (In(0), In(1), In(2), In(3), In(4), None, None,
                                               False, 1e-5, [True, True, False]))]),
    # a half transposed convolution's weight gradient through autograd, a strided input's
    # infinity met only by the cropped border: the CPU's half kernel skips it; a float one's
    # too (the tester runs it on contiguous copies, where the CPU's other kernel gives NaN)
    _cropped_infinity_of_a_strided_input(torch.float16),
    _cropped_infinity_of_a_strided_input(torch.float32),
    # a product's gradient beside a transposed convolution (whose gradients the tester's CPU
    # takes under a dispatch mode): of a row of infinities, the CPU's NaN (its formula divides
    # the product by each element), not the -inf of the formula it takes under a mode
    _prog([(torch.ones(1, 2, 3, 3), "C", False), (torch.ones(2, 1, 2, 2), "C", False),
           (torch.tensor([[-1.6e-3, 5.1e-4, 7.4e-4], [1.9e-4, 4.5e-4, -2e-3]]), "C", True)],
          [Step("convolution_overrideable", (In(0), In(1), None, [1, 1], [0, 0], [1, 1], True,
                                             [0, 0], 1)),
           Step("div.Scalar", (In(2), -0.0)), Step("prod.dim_int", (Res(1), 1, True))],
          [Res(2)]),
    # an in-place step whose operand is a view of its self: where's out= takes the CPU's
    # transposed layout and the device's row-major one, and only the CPU's view shares a dense
    # part of self's memory (the framework's overlap check raises there)
    _prog([(torch.tensor(False), "C", False),
           (torch.tensor([[81, -18], [91, -61], [56, 34]]), "step", False),
           (torch.tensor(True), "C", False)],
          [Step("where.self_out", (In(0), View(In(1), (("transpose", (1, 0)),)), In(2)),
                (("out", New((0,), torch.int64, 7)),)),
           Step("logical_and_", (Res(0), View(Res(0), (("step", (1, 3)),))))]),
    # reductions into an expanded out=: the device refuses, the CPU accumulates into the shared
    # elements
    *[_reduction_into_an_expanded_out(op, args, dtype) for op, args, dtype in (
        ("prod.int_out", (-3, False), torch.float32),
        ("sum.IntList_out", ([0], False), torch.float32),
        ("amax.out", ([0], False), torch.float32),
        ("argmax.out", (0, False), torch.int64))],
    # hardswish of a 0-dim float64 at the range's end: the exact value, as for a tensor of them
    _prog([(torch.tensor(F64MAX, dtype=torch.float64), "C", False)],
          [Step("hardswish", (In(0),))]),
    # float64 layer norm of rows whose small values beside 1e30 and -1e30 make the mean 11.9,
    # at a weight and bias of -inf: the term of a value below the mean is +inf, and its sum with
    # the bias NaN (the CPU's mean rounds them away: -5.5e11, its term -inf)
    _ln64_infinite_bias_below_the_mean(),
    # a weight changed in place after the gradients that saved it: both refuse the gradient
    # through them (the tester's CPU saves contiguous copies in their place)
    _transposed_gradient_of_a_weight_changed_after(),
    # float layer norm backward of a row holding an infinite dy and a finite dy * x past the
    # range of the other sign: the CPU's vector body rounds that product to an infinity and
    # gives NaN; the device's sums are the infinite term's (as the CPU's scalar tail keeps the
    # product unrounded), its gradient the exact one's infinities
    _prog([(torch.tensor([[math.inf] + [1.0] * 7 + [F32MAX] + [1.0] * 7]), "C", False),
           (torch.tensor([[-1.0] + [-0.5] * 7 + [2.0] + [-0.5] * 7]), "C", False),
           (torch.tensor([[0.25]]), "C", False), (torch.tensor([[0.5]]), "C", False)],
          [Step("native_layer_norm_backward",
                (In(0), In(1), [16], In(2), In(3), None, None, [True, False, False]))]),
    _bn64_weight_gradient_of_terms_past_the_range(),
    _ln_second_derivative_of_a_weight_past_the_range(),
    _bn64_eval_gradient_of_a_strided_weight_past_the_range(),
    _ln_gradient_beside_a_refused_in_place_cosh(),
    _ln_parameter_gradients_of_long_columns(),
    _ln64_row_of_the_largest_value(),
    # the custom operators differentiate as the device's autograd does: a cast's backward of a
    # gradient that requires grad has a history (an out= of it raises), and gemm and the
    # convolution save their operands (an in-place change before backward raises)
    _prog([(torch.tensor([0.5, -1.0, 2.0]), "C", True)],
          [Step("mira_dtype_cast_backward", (In(0), torch.float32)),
           Step("cosh.out", (Res(0),), (("out", New((3,), torch.float32, 7)),))]),
    _prog([(torch.tensor([[1.0, 2.0, -3.0], [0.5, 4.0, 1.0]]), "C", False),
           (torch.tensor([[1.0, 2.0], [-1.0, 0.5], [2.0, 1.0]]), "C", True)],
          [Step("mira_gemm", (In(0), In(1), None)), Step("hardswish_", (In(0),))], [Res(0)]),
    _prog([(torch.arange(9.0).reshape(1, 1, 3, 3), "C", False),
           (torch.tensor([[[[1.0, -1.0], [0.5, 2.0]]]]), "C", True)],
          [Step("mira_conv2d", (In(0), In(1), None, [1, 1], [0, 0], [1, 1], 1)),
           Step("neg_", (In(0),))], [Res(0)]),
    _silu_and_mul_changed_before_backward(torch.float32),
    _silu_and_mul_changed_before_backward(torch.float16),
    # an infinite up beside a gate past -88: float's silu is -0 there (exp(88.7) passes the
    # range), the framework's float form and the device give NaN, the float64 reference -inf
    _prog([(torch.tensor([[-100.0, math.inf], [1.0, 2.0]]), "C", False)],
          [Step("silu_and_mul", (In(0),))]),
    _ln_backward_at_a_mean_of_the_largest(),
    # a weight of FLT_MAX: N * g - sum(g) - xhat * sum(g * xhat) passes float's range before its
    # scaling by rstd / N (the device's infinities), where the exact gradient is 8e37
    _prog([(torch.tensor([[-1.97, -0.44, -0.22, 2.12, 0.76, 0.21, 0.11, 0.46],
                          [0.3, -1.2, 0.8, 0.1, -0.5, 1.5, -0.9, 0.2]]), "C", True),
           (torch.tensor([0.334, F32MAX, 1.0, 1.36, 0.23, 0.38, -0.61, -0.18]), "C", False),
           (torch.zeros(8), "C", False)],
          [Step("native_layer_norm", (In(0), [8], In(1), In(2), 1e-5))], [Res(0, 0)]),
    _conv64_summed_past_the_range(),
    # an empty output, with a gradient: the framework's float transposed convolution gives it,
    # its float64 kernel refuses it; the device and the reference refuse it with or without one
    _prog([(torch.tensor([[[[1.5, -3.9, -0.03, 2.5, 8.7]]], [[[-13.7, -2.6, 7.1, 9.1, -10.5]]]]),
            "C", True), (torch.tensor([[[[0.68], [0.2]]]]), "C", False)],
          [Step("mira_conv_transpose2d", (In(0), In(1), None, [1, 1], [0, 1], [2, 2], [1, 1], 1))]),
    # a float variance over a divisor of inf: the sum of squares (1e60) passes float's range
    # before the division (the device's inf / inf), where the exact value is 0
    _prog([(torch.tensor([[1e30, 2.0], [3.0, -1.0], [2.5, 4.0]]), "C", False)],
          [Step("var.correction", (In(0), [0]), (("correction", -math.inf), ("keepdim", False)))]),
], ids=["mask refused by both", "as_strided_ of a strided result", "view of a strided result",
        "view of a strided result, then the result",
        "resize_as_ of a strided result, then the result",
        "window of a restrided out= in a list", "window of a restrided out= refused by both",
        "out= the CPU wrote before refusing", "out= the CPU resized and wrote before refusing",
        "view for the shape of an out= the CPU resized before refusing",
        "wider out= of a float32 sin", "CPU reads a strided weight wrongly",
        "CPU NaN by layout", "hardswish at the float64 limit", "elu gradient at NaN",
        "float32 square past the range", "float64 square past the range",
        "gelu_backward of mixed dtypes", "layer norm of an infinity in the CPU's odd place",
        "running variance past float's range", "gradient noise of a cancellation",
        "gradient noise the CPU cancels to 0", "float64 gradient past the range",
        "gradient where the CPU's float overflows", "elu_backward's gradient at NaN",
        "elu_backward's gradient at the CPU's NaN", "layer norm rows past float64's range",
        "layer norm of -FLT_MAX and FLT_MAX", "layer norm backward past float64's range",
        "sinh of integers at float's edge", "mm past float64's range",
        "addmm NaN or inf by layout", "gelu_backward where its terms cancel",
        "addmm_ writing its own factor", "batch norm running variance past float64's range",
        "batch norm of equal values past float64's range",
        "convolution terms past the range of both signs",
        "convolution of an infinity times a subnormal beside a term past the range",
        "convolution whose order meets the range", "convolution noise of terms that cancel",
        "float64 weight gradient the CPU's order overflows",
        "float64 bias gradient the CPU's order overflows",
        "half layer norm's residue",
        "addmm NaN or inf for a single row",
        "mm NaN or inf by rows", "mm of one row past the range with both signs",
        "mm.out of one row past the range with both signs",
        "addmm_ of one column past the range with both signs",
        "float64 adaptive average past the range",
        "resize_ after a float64 product", "resize_ after a float64 batch norm",
        "resize_ after a float64 GELU gradient", "resize_ after a float64 batch norm gradient",
        "float64 GELU gradient of an integer gradient near its zero",
        "float64 add with an alpha float cannot hold",
        "variance of an overflowing mean without degrees of freedom",
        "layer norm past float's range at infinite weights",
        "layer norm bias gradient past float64's range", "layer norm input gradient cancelling",
        "float64 gradient noise", "float64 second derivative summed past the range",
        "cosh gradient at float64's edge",
        "batch norm weight gradient cancelling 1e30",
        "int64 extremes summed in float", "float64 variance past the range",
        "float64 sum past the range beside -inf",
        "float64 product underflowing beside -inf",
        "float product whose lanes underflow before they meet -inf",
        "batch norm out= of a strided input",
        "half batch norm out= of a transposed input",
        "batch norm out= whose fused factor is infinite",
        "batch norm out= running mean of a stale mean",
        "batch norm backward's float64 sums", "cosh and sinh near float's limit",
        "float product in float64 overflowing before a zero",
        "integer product into a float64 out= overflowing before a zero",
        "integer product into a half out= overflowing before a zero", "float64 GELU below 0",
        "float64 tanh GELU below 0", "float64 tanh GELU gradient below 0",
        "float64 fast GELU gradient in the tail", "float64 GELU gradient below 0",
        "float64 gradient past the range beside a gelu_backward of a 0-dim input",
        "max of both zeros", "min of both zeros in a short row", "amax of both zeros",
        "amin.out of both zeros",
        "float64 batch mean of cancelling terms",
        "float64 batch norm of equal values past the range with eps 0",
        "batch norm variance past float's range at an infinite weight",
        "batch norm out= of a strided input past float's range",
        "batch norm transposed out= whose deviations leave float's range",
        "float64 layer norm gradient of rows of two", "layer norm gradient of rows of two",
        "float64 convolution gradient cancelling 1e30",
        "float64 variance gradient of a constant row",
        "layer norm backward at a mean of 1e30",
        "batch norm out= of a strided channel of -FLT_MAX",
        "float64 layer norm backward past the range beside a float bias",
        "half sub with an alpha underflowing",
        "float64 mm gradient cancelling 1e30",
        "layer norm weight gradient at the edge of float's range",
        "float64 layer norm at the edge of the range",
        "layer norm at the edge of float's range",
        "addmm with alpha taken into the terms",
        "batch norm out= of one element per channel",
        "batch norm out= into an expanded save_invstd",
        "batch norm out= of a transposed input into an expanded save_invstd",
        "float64 layer norm backward whose products pass the range",
        "float layer norm second derivative of the other sign within its noise",
        "NaN for an infinite weight times a residue",
        "batch norm second derivative's noise past float's range",
        "float64 layer norm gradient of terms past the range",
        "float64 batch norm gradient of the mean's rounding",
        "float weight gradient whose infinity meets only the padding",
        "batch norm at an infinite weight beside a mean that lost terms",
        "float weight gradient past the range with both signs beside an infinity",
        "float weight gradient of 1e30 beside products of 1e60 that cancel",
        "running mean of a strided input as the CPU's of a contiguous one",
        "layer norm second derivative overflowing in some orders of its rounding",
        "batch norm out= of a channel whose variance passes float's range",
        "batch norm statistics past float's range beside a refused out=",
        "float64 log_softmax gradient summed past the range beside -inf",
        "float64 softmax gradient summed past the range beside -inf",
        "float64 batch norm gradient of the mean's rounding beside a float out=",
        "flattening a result the two sides lay out otherwise, then writing into it",
        "float weight gradient past the range beside an infinity and a NaN in the padding",
        "float log_softmax gradient cancelling terms far larger than it",
        "batch norm weight gradient of cancelling terms beside a channel holding -inf",
        "float weight gradient of parts past the range beside a NaN in the padding",
        "batch norm weight gradient of 1e30 terms that cancel, summed in another order",
        "float64 transposed convolution gradient of DBL_MAX terms that cancel",
        "eval batch norm input gradient through a strided weight",
        "float64 weight gradient past the range beside an infinity, through autograd",
        "half rsub with an alpha, cancelling",
        "refused batch norm out= of a strided input, its mean cancelling FLT_MAX",
        "layer norm backward's infinities of a sign its terms' rounding decides",
        "integer division by zero into indices saved for a backward",
        "float64 mm gradient of an infinity between overflowing terms",
        "float result of bools in the widened gradient chain",
        "masked_fill_ of an expanded int8 by a value that requires grad",
        "transposed weight gradient of an empty grad_output",
        "clamp gradient refused into a broadcast bound",
        "transposed weight gradient of a channels_last weight",
        "transposed weight gradient of a channels_last weight through autograd",
        "in-place addmm_ cancelling the self it overwrites",
        "eval batch norm weight gradient of terms of 3e68 that cancel to -inf",
        "half transposed weight gradient of an infinity met only by the cropped border",
        "float transposed weight gradient of an infinity met only by the cropped border",
        "product gradient of infinities beside a transposed convolution",
        "in-place step of a view of its self laid out otherwise",
        "prod into an expanded out=", "sum into an expanded out=", "amax into an expanded out=",
        "argmax into an expanded out=",
        "0-dim hardswish at the float64 limit",
        "float64 layer norm at an infinite weight and bias below a mean of cancelling terms",
        "gradient through a transposed convolution's bias gradient of a weight changed after",
        "float layer norm gradient of an infinity beside a product past the range",
        "float64 batch norm weight gradient of terms past the range",
        "float layer norm second derivative of a weight whose product with rstd passes the range",
        "float64 batch norm gradient of a strided weight in evaluation, a channel past the range",
        "layer norm gradient beside an in-place cosh both refuse",
        "layer norm weight and bias gradients of long cancelling columns",
        "float64 layer norm of a row of the largest value",
        "custom cast backward of a gradient that requires grad, into an out=",
        "custom gemm of an operand changed before backward",
        "custom convolution of an input changed before backward",
        "float silu_and_mul of a result changed before backward",
        "half silu_and_mul of a result changed before backward",
        "float silu_and_mul of an infinite up beside a gate past -88",
        "float layer norm backward of rows of FLT_MAX at their mean",
        "float layer norm gradient of a weight of FLT_MAX",
        "float64 custom convolution of products past the range",
        "float custom transposed convolution of an empty output, with a gradient",
        "float variance of squares past the range over a divisor of inf"])
def test_device_behaviour_the_tester_accepts(prog):
    """Steps the device runs as documented, where the CPU's tensors differ in what is no
    contract."""
    assert fp.run_program(prog) == []


def _faulty_device(monkeypatch, op, change, refused=None):
    """The device's results of `op` (and its operands) go through `change(results, operands)`
    before the tester sees them; where it refuses, its keyword operands through `refused`."""
    real = fp.call

    def call(name, env, upcast=False):
        fn = real(name, env, upcast)
        if env.dev != fp.DEV or name != op:
            return fn

        def wrong(*a, **k):
            try:
                res = fn(*a, **k)
            except Exception:
                if refused is not None:
                    with torch.no_grad():
                        refused(k)
                raise
            change(res, a)
            return res
        return wrong
    monkeypatch.setattr(fp, "call", call)


def _faulty_device_gradient(monkeypatch, op, fault):
    """The device's results of `op` pass their gradient through `fault` first; a fault marked by
    _at_operand, the gradient the device's backward of `op` gives its first operand."""
    _faulty_device(monkeypatch, op, lambda res, a: (
        a[0] if getattr(fault, "at_operand", False)
        else res[0] if isinstance(res, (tuple, list)) else res).register_hook(fault))


def _at_operand(fault):
    fault.at_operand = True
    return fault


def _nan_at_1(g):
    g = g.clone()
    g.view(-1)[1] = math.nan
    return g


def _bump_0(g):
    g = g.clone()
    g.view(-1)[0] += 1e4
    return g


def _bump_1(g):
    g = g.clone()
    g.view(-1)[1] += 1.0
    return g


@pytest.mark.parametrize("prog,fault", [
    # further from the float64 gradient than twice the CPU's error, and than twice the chain's
    # rounding noise (within it, either sign is the chain's)
    (_prog(_LN_NOISE, _LN_NOISE_STEPS(), [Res(0)]), lambda g: -g * 30),
    (_prog([(torch.tensor([1.5, -2.0, 3.0]), "C", True)], [Step("mul.Tensor", (In(0), 3.0))],
           [Res(0)]), lambda g: g * 1.01),
    # NaN where both the CPU and the float64 chain have a value
    (_prog([(torch.tensor([1.5, -2.0, 3.0]), "C", True)], [Step("mul.Tensor", (In(0), 3.0))],
           [Res(0)]), _nan_at_1),
    # the rounding noise of a cancellation, of either sign, ten times over
    (_prog(_BN_NOISE, _BN_NOISE_STEPS(), [Res(0, 0)]), lambda g: -g * 10),
    (_prog(_BN_NOISE, _BN_NOISE_STEPS(), [Res(0, 0)]), lambda g: g * 10),
    # float64, beside a row whose gradient only the long-double chain has
    (_LN64_PAST(), lambda g: g * 1.01),
    # float64 noise beside the gradient of an output gradient moved by 1 (not a cancellation)
    (_ln64_noise(), _bump_1),
    (_ln64_double_past(), _bump_1),
    (_COSH64_EDGE(), lambda g: g * 1.01),
    (_BN_EVAL_CANCEL(), lambda g: g * 1.01),
    # rows of two beside an output gradient moved by 1 (far past the operator's noise)
    (_LN_TWO_64(), _bump_1),
    (_LN_TWO_32(), _bump_1),
    # the convolution's weight gradient far past its terms' rounding (1e30 * 1e-16 * 1e3)
    (_conv_grad_cancel(), lambda g: g * 1e3),
    # the ordinary row's output gradient moved by 1e4 (its gradient by 10), beside the constant
    # row's noise
    (_VAR64_CONSTANT_ROW(), _bump_0),
    # far past the product's rounding of its terms (1e30 * 1e-16 * 1e3)
    (_MM64_GRAD_CANCEL(), lambda g: g * 1e3),
    # a float gradient of the other sign from the float64 chain's, past its rounding noise
    (_ln_second_sign(), lambda g: g * 30),
    # NaN beside the infinity the chain's rounding gives either sign (or NaN)
    (_ln_inf_weight_second(), _nan_at_1),
    # an infinity of the gradient's own sign where the chain's noise stays inside the range
    (_prog([(torch.tensor([1.5, -2.0, 3.0]), "C", True)], [Step("mul.Tensor", (In(0), 3.0))],
           [Res(0)]), lambda g: g * 1e39),
    # a finite gradient far past the terms' rounding where the exact one is 0 (any output
    # gradient leaves it 0, so the fault is on the input's)
    (_ln64_grad_past_weight(), _at_operand(lambda g: torch.full_like(g, 1e300))),
    (_bn64_grad_of_the_mean_rounding(), lambda g: g * 1e3),
    (_bn64_grad_beside_a_float_out(), lambda g: g * 1e3),
    # NaN beside the place whose chain overflows, where it does not
    (_ln_second_past_the_range(), _nan_at_1),
    # three times the gradient whose terms cancel: far past an ulp of them
    (_log_softmax_reciprocal(), lambda g: g * 3),
], ids=["noise of the wrong sign past the chain's noise", "one percent off", "NaN",
        "cancelled noise of the wrong sign ten times over", "cancelled noise ten times over",
        "float64 one percent off", "float64 beside noise",
        "float64 beside a row summed past the range",
        "float64 cosh one percent off", "batch norm beside a cancelling channel",
        "float64 rows of two beside a moved gradient", "rows of two beside a moved gradient",
        "float64 convolution gradient far off", "float64 beside a constant row's noise",
        "float64 mm gradient far off",
        "layer norm second derivative of the other sign past its noise",
        "NaN beside an infinite weight times a residue",
        "infinity where the noise stays in the range",
        "float64 layer norm gradient of terms past the range finite far off",
        "float64 batch norm gradient of the mean's rounding far off",
        "float64 batch norm gradient beside a float out= far off",
        "NaN beside a second derivative that overflows",
        "log_softmax gradient of cancelling terms far off"])
def test_wrong_device_gradients_are_caught(monkeypatch, prog, fault):
    op = prog.steps[0].op
    assert fp.run_program(prog) == []
    _faulty_device_gradient(monkeypatch, op, fault)
    failures = fp.run_program(prog)
    assert [(f.op, f.kind) for f in failures] == [("<backward>", "gradient")]


def _faulty_device_result(monkeypatch, op, fault):
    """The device's results of `op` pass through `fault` (in place) before the comparison."""
    def change(res, _):
        with torch.no_grad():
            fault(res)
    _faulty_device(monkeypatch, op, change)


def _flip_first(t):
    t.view(-1)[:1] = -t.view(-1)[:1]


@pytest.mark.parametrize("prog,fault", [
    # a cancelling GELU derivative a thousand ulp of its terms off
    (_prog([(torch.full((3,), 1.8602913210407543, dtype=torch.float64), "C", False),
            (torch.full((3,), -0.7456708330039946, dtype=torch.float64), "C", False)],
           [Step("gelu_backward", (In(0), In(1)))]), lambda t: t.add_(1e-13)),
    # an integer addmm_ off by one where self is no factor
    (_prog([(torch.tensor([[3, -5], [4, 3]], dtype=torch.int32), "C", False),
            (torch.tensor([[19, 20, 12], [10, 1, 17]], dtype=torch.int32), "C", False),
            (torch.ones(2, 3, dtype=torch.int32), "C", False)],
           [Step("addmm_", (In(2), In(0), In(1)), (("beta", 1), ("alpha", -2)))]),
     lambda t: t.add_(1)),
    # a finite addmm of one row whose terms pass the range with both signs
    (_prog(_ADDMM_ROW, _ADDMM_ROW_STEPS), lambda t: t[0, 3].fill_(F32MAX)),
    # a finite product where the terms pass the range with both signs, and the other infinity
    # where they pass it with one sign only
    (_prog(_mm_both_signs(), _MM_BOTH_SIGNS_OUT), lambda t: t[0, 0].fill_(F32MAX)),
    (_prog(_ADDMM_COLUMN, _ADDMM_COLUMN_STEPS), lambda t: t[1, 0].fill_(-F32MAX)),
    # a NaN weight gradient where the terms are all 0 (beside one of both signs past the range)
    (_prog(_CONV_MIXED, _CONV_MIXED_STEPS), lambda t: t[1][0, 1].fill_(math.nan)),
    # a float64 bias gradient rounded to DBL_MAX where its exact sum is 0.8 DBL_MAX
    (_conv_bias_past(), lambda t: t[2].fill_(F64MAX)),
    # a cancelling weight gradient 1e-10 of its terms off
    (_prog(_CONV_NOISE, _CONV_NOISE_STEPS), lambda t: t[1].add_(1e23)),
    # a finite value where the long-double sum is -inf
    (_prog([(torch.tensor([F64MAX, F64MAX, -math.inf], dtype=torch.float64), "C", False)],
           [Step("sum.dim_IntList", (In(0), [0]))]), lambda t: t.fill_(F64MAX)),
    # batch norm backward's dx a hundred times the rounding of its sums off
    (_bn_backward_sums(), lambda t: t[0][0, 1].add_(3e-8)),
    # a cancelling input gradient 1.5 off (twelve ulp of its terms)
    (_LN_CANCEL(), lambda t: t[0][0, 0].add_(1.5)),
    # a bias gradient of long cancelling columns 10 off (a hundred ulp of its terms), and a
    # weight gradient a tenth off (the CPU's answer for strided operands is 578 off there, twice
    # of which the tester allows)
    (_ln_parameter_gradients_of_long_columns(), lambda t: t[1][3].mul_(1.1)),
    (_ln_parameter_gradients_of_long_columns(), lambda t: t[2][997].sub_(10.0)),
    # a finite variance where the exact one of values past the range is inf (the CPU's NaN)
    (_VAR64_PAST(), lambda t: t[0].fill_(F64MAX)),
    # a finite value of the other sign where the long-double window mean is finite (the
    # device's own sum passes the range: -inf)
    (_prog([(torch.tensor([[[-842.69, -175.49, F64MAX, -0.42, -305.37, -F64MAX, -F64MAX]]],
                          dtype=torch.float64), "C", False)],
           [Step("adaptive_avg_pool1d", (In(0), [1]))]), lambda t: t.fill_(F64MAX / 7)),
    # cosh where neither of the CPU's bodies gives that value
    (_prog([(torch.arange(40, dtype=torch.uint8) % 3 + 88, "C", False)],
           [Step("cosh.out", (In(0),), (("out", New((0,), torch.float32, 7)),))]),
     lambda t: t.mul_(0.99)),
    # a finite product where the exact one is 0
    (_prog([(torch.cat([torch.full((1, 39), -1e30), torch.zeros(1, 1)], 1), "C", False)],
           [Step("prod.dim_int", (In(0), 1, True), (("dtype", torch.float64),))]),
     lambda t: t.fill_(1.0)),
    (_INT_PROD_PAST(), lambda t: t.fill_(1.0)),
    (_INT_PROD_HALF(), lambda t: t.fill_(1.0)),
    # the float64 sum's 0 where the exact one is 16e30
    (_conv_cancel_beside_1e30(), lambda t: t[1].zero_()),
    # float64 GELU below 0 a thousand times the erf's rounding off
    (_prog([(torch.tensor([-2.769358076409033, -3.1, -2.2], dtype=torch.float64), "C", False)],
           [Step("gelu", (In(0),))]), lambda t: t.mul_(1 + 1e-11)),
    (_GELU_TANH64(), lambda t: t.mul_(1 + 1e-11)),
    (_GELU_TANH64_BACKWARD(), lambda t: t.mul_(1 + 1e-11)),
    (_FAST_GELU64_BACKWARD(), lambda t: t.mul_(1 + 1e-11)),
    (_GELU64_BACKWARD(), lambda t: t.mul_(1 + 1e-11)),
    # the max of a set holding one zero only, given the other zero
    (_prog([(torch.tensor([[0.0, -1.0, 0.0], [-2.0, 0.0, -3.0]]), "C", False)],
           [Step("max", (In(0),))]), _flip_first),
    # the min of both zeros beside a NaN, given a zero
    (_prog([(torch.tensor([-0.0, 0.0, math.nan, 1.0], dtype=torch.float64), "C", False)],
           [Step("min", (In(0),))]), lambda t: t.fill_(0.0)),
    (_LN_BACKWARD_AT_THE_MEAN(), lambda t: t[0].mul_(1.01)),
    (_LN64_BACKWARD_FLOAT_BIAS(), lambda t: t[0].mul_(1.01)),
    (_HALF_SUB_ALPHA(), lambda t: t.neg_()),
    (_half_rsub_alpha(), lambda t: t[0, 0].add_(0.004)),
    # an infinity for a value well inside the range
    (_LN_WEIGHT_GRAD_AT_THE_EDGE(), lambda t: t[1][0].fill_(math.inf)),
    (_addmm_alpha_in_the_terms(), lambda t: t[:, 15].fill_(0.0)),
    # one element per channel: the bias moved by more than the CPU's residue
    (_BN_ONE_ELEMENT(), lambda t: t[0].add_(0.1)),
    # an expanded save_invstd: no channel's value, or the output of the shared value
    (_bn_shared_invstd("C"), lambda t: t[2][:1].mul_(1.01)),
    (_bn_shared_invstd("T"), lambda t: t[2][:1].mul_(1.01)),
    (_bn_shared_invstd("C"), lambda t: t[0][0, 0].add_(0.5)),
    # a ten-thousandth of the exact input gradient (-4.7e305, 4.7e305)
    (_LN64_BACKWARD_PAST(), lambda t: t[0].copy_(t[0].new_tensor([-4.7e301, 4.7e301]))),
    # beside the padding: a finite value one percent off the exact sum (the device's own is NaN:
    # the -inf meets the padding)
    (_conv_padding_inf(), lambda t: t[1][0, 0, 2, 1].fill_(-0.808 * F32MAX)),
    # an integer out= one past any float rounding's truncation of the product
    (_gemm_into_an_integer_out(), lambda t: t.add_(1)),
    # one percent off the exact sum of products past the range
    (_conv64_summed_past_the_range(), lambda t: t[0, 1, 0, 1].mul_(1.01)),
    # a finite value off the exact one where the CPU's sums pass the range
    (_ln_backward_at_a_mean_of_the_largest(), lambda t: t[0][1, 42].add_(1e-5)),
], ids=["gelu_backward", "addmm_", "addmm of a single row",
        "mm.out finite past the range with both signs",
        "addmm_ finite past the range with both signs", "convolution",
        "float64 bias gradient saturated",
        "convolution's cancellation off",
        "finite sum beside an infinity",
        "native_batch_norm_backward",
        "layer norm input gradient cancelling",
        "layer norm weight gradient of long columns off",
        "layer norm bias gradient of long columns off",
        "finite variance past the range", "adaptive average past the range finite of the wrong sign",
        "cosh off", "product off where the exact one is 0",
        "integer product off where the exact one is 0",
        "integer product into a half out= off where the exact one is 0",
        "float weight gradient of the float64 sum that lost terms", "float64 GELU off",
        "float64 tanh GELU off", "float64 tanh GELU gradient off",
        "float64 fast GELU gradient off", "float64 GELU gradient off",
        "max of one zero's sign", "min of both zeros beside a NaN",
        "layer norm backward at a mean of 1e30 off",
        "float64 layer norm backward beside a float bias off",
        "half sub with an alpha of the other sign",
        "half rsub with an alpha off by more than either body",
        "layer norm weight gradient: an infinity inside the range",
        "addmm with alpha: finite where every form passes the range",
        "batch norm out= of one element off", "expanded save_invstd off",
        "expanded save_invstd of a transposed input off",
        "output beside an expanded save_invstd off",
        "float64 layer norm backward past the range finite far off",
        "weight gradient beside the padding finite off",
        "custom gemm into an int64 out= past its float rounding",
        "float64 custom convolution past the range off",
        "layer norm backward of rows of FLT_MAX off"])
def test_wrong_device_results_are_caught(monkeypatch, prog, fault):
    op = prog.steps[0].op
    assert fp.run_program(prog) == []
    _faulty_device_result(monkeypatch, op, fault)
    assert [(f.op, f.kind) for f in fp.run_program(prog)] == [(op, "result")]


def test_an_integer_out_of_a_float_product_may_truncate_its_rounding(monkeypatch):
    """The float product of ten 0.1 is 1.0000000149: a float sum in another order gives
    0.99999994, whose truncation 0 passes beside the float64 reference's 1."""
    prog = _gemm_into_an_integer_out()
    _faulty_device_result(monkeypatch, "mira_gemm.out", lambda t: t.sub_(1))
    assert fp.run_program(prog) == []


@pytest.mark.parametrize("prog,fault", [
    # a running mean of cancelling terms past both the CPU's batch mean and the exact one (a
    # batch mean of -311 beside the CPU's 0.5 and the exact 148)
    (_BN64_CANCEL(), lambda rm: rm[0].fill_(-30.0)),
    # neither layout's running mean, nor within twice the CPU's error of the exact one
    (_bn_running_mean_by_layout(), lambda rm: rm[0].add_(5.0)),
    # a channel whose variance passes float's range: judged against the double statistics
    (_bn_out_variance_past_float(), lambda rm: rm[1].add_(5.0)),
], ids=["float64 running mean of cancelling terms off", "running mean of neither layout",
        "running mean of a channel past float's range off"])
def test_wrong_device_running_statistics_are_caught(monkeypatch, prog, fault):
    """The running mean (operand 1) the device leaves goes through `fault` first."""
    op = prog.steps[0].op
    assert fp.run_program(prog) == []

    def change(_, operands):
        with torch.no_grad():
            fault(operands[3])
    _faulty_device(monkeypatch, op, change)
    assert [(f.op, f.kind) for f in fp.run_program(prog)] == [(op, "operand after")]


def test_gradients_past_the_range_the_draws_met_otherwise_are_accepted(monkeypatch):
    """Layer norm's input gradient through autograd at a weight of FLT_MAX: the exact gradient
    with respect to dy is about 1e32, but every float chain overflows on the way. The CPU's order
    gives inf or NaN, the device's NaN or the other infinity; where the draws of the narrow chain
    met only one infinity (here made so), a non-finite device gradient passes where the CPU's own
    is non-finite too, and the draws' infinity where the CPU's is finite."""
    x = torch.tensor([
        [[-0.0025685234, -0.0019529712], [0.0010180846, 0.0010671946]],
        [[1.2737203e-05, 0.00012321379], [-0.00029222443, -0.0021346898]],
        [[0.0005190314, -4.430331e-05], [-0.0010617285, -0.0004116774]],
        [[0.0004061946, -0.00042941855], [-0.0007913172, 0.001890467]],
        [[-0.00047765477, 0.0007329544], [7.8731384e-05, -0.0015983197]],
        [[-0.0018791858, -0.00045457375], [-1.7750714e-05, 0.0010960232]],
        [[-0.00032659795, -0.00045093376], [0.0018005546, 7.568699e-05]],
        [[-0.0011836963, 0.00040143236], [0.0011868944, -0.0016483539]]])
    dy = torch.tensor([
        [[-1.0380608, -6.810312], [-2.3302457, 20.525875]],
        [[2.413658, 19.30962], [-4.3420405, -11.373855]],
        [[-5.0104084, -5.070696], [-10.968751, 3.4131622]],
        [[11.035837, -14.186779], [13.704653, -11.457717]],
        [[-2.016902, 11.8883], [-1.9954494, -22.560747]],
        [[1.5881791, -2.859991], [12.930529, -11.711367]],
        [[2.3797865, 10.823087], [-16.95991, 7.7182055]],
        [[5.9492064, 12.025977], [2.8829186, -3.5860782]]])
    mean = torch.tensor([-0.0006090539, -0.0005727408, -0.00024966945,
                         0.00026898144, -0.00031607217, -0.00031387171,
                         0.00027467747, -0.00031093086]).view(8, 1, 1)
    rstd = torch.tensor([279.7735900878906, 303.7791442871094, 311.1403503417969,
                         300.62432861328125, 305.2578125, 299.6595458984375, 304.0934753417969,
                         297.1490478515625]).view(8, 1, 1)
    prog = _prog([(dy, "offset", True), (x, "C", False), (mean, "C", False), (rstd, "C", False),
                  (torch.full((2, 2), F32MAX), "C", True)],
                 [Step("native_layer_norm_backward", (In(0), In(1), [2, 2], In(2), In(3), In(4),
                                                      None, [True, True, False]))], [Res(0)])
    real = fp._overflows

    def one_infinity(*args):
        real(*args)
        overflow = args[-1]
        for i, o in enumerate(overflow):
            if o is not None:
                overflow[i] = torch.where(torch.isnan(o), math.inf, o)

    monkeypatch.setattr(fp, "_overflows", one_infinity)
    assert fp.run_program(prog) == []


def test_wrong_statistics_a_refusing_device_leaves_are_caught(monkeypatch):
    """A refused batch norm out= whose save_mean the device wrote past the rounding of its
    channel sum (1e35 where the terms of 3.4e38 leave about 1e23)."""
    prog = _bn_out_refused_cancelling_channel()
    op = prog.steps[0].op
    assert fp.run_program(prog) == []
    _faulty_device(monkeypatch, op, lambda *_: None, lambda k: k["save_mean"][0].add_(1e35))
    assert [(f.op, f.kind) for f in fp.run_program(prog)] == [(op, "operand after")]


def test_the_gradient_reference_reruns_uninitialised_storages_with_the_run_bytes(monkeypatch):
    """An elu_backward gradient at an empty_strided result that held NaN: the CPU's scalar tail
    gives the plain gradient there, its vector body (and the device) NaN. The reference reruns the
    program on the CPU, where the empty result holds other bytes (here 1.0): it must hold the
    run's NaN again, or the device's NaN is judged against the gradient at 1.0."""
    prog = _prog([(torch.tensor([1.0]), "C", True)],
                 [Step("empty_strided.default", ([1], [1]), (("device", fp.Device()),)),
                  Step("elu_backward.default", (In(0), 10000.0, 0.001, -1.5, True, Res(0)))],
                 [Res(1)])
    real, calls = fp.call, []

    def call(name, env, upcast=False):
        fn = real(name, env, upcast)
        if env.dev != "cpu" or not name.startswith("empty_strided"):
            return fn

        def garbage(*a, **k):
            calls.append(name)
            return fn(*a, **k).fill_(math.nan if len(calls) == 1 else 1.0)
        return garbage
    monkeypatch.setattr(fp, "call", call)
    assert fp.run_program(prog) == []
    assert len(calls) > 1  # the reference reran the program


def test_a_worker_hands_over_to_a_fresh_one_past_its_bounds(tmp_path):
    """A worker past its number of programs stops with RECYCLE and leaves its next seed for the
    runner (which starts a fresh process there); a worker within its bounds runs to the end."""
    import time
    assert fp.worker(CI_SEEDS[0], 3, time.time() + 600, str(tmp_path), programs=1) == fp.RECYCLE
    assert (tmp_path / f".worker-{CI_SEEDS[0] % 3}").read_text() == str(CI_SEEDS[0] + 3)
    assert (tmp_path / "programs.txt").read_text().split() == [str(CI_SEEDS[0])]
    assert fp.worker(CI_SEEDS[0], 3, time.time() - 1, str(tmp_path)) == 0


def test_strided_windows_stay_within_what_both_sides_lay_out_alike():
    """as_strided windows (steps and operand views) read inside the elements of a contiguous
    result, or inside the storage of an input (built alike on both sides): never the storage
    beyond a result's elements, nor a strided result's memory."""
    def check(ref, base, size, stride, offset):
        if fp._own_storage(ref):
            lo, hi = 0, base.untyped_storage().nbytes() // base.element_size()
        else:
            assert base.is_contiguous(), ref
            lo, hi = base.storage_offset(), base.storage_offset() + base.numel()
        if all(size):
            last = offset + sum((n - 1) * st for n, st in zip(size, stride))
            assert lo <= offset and last < hi, (ref, size, stride, offset, lo, hi)

    storage = torch.arange(60, dtype=torch.float32)
    for seed in range(200):
        g = fp.Gen(seed)
        g.env.results = {(0, 0): storage[5:25], (1, 0): storage.reshape(6, 10).t()[1:],
                         (2, 0): storage[30:37].reshape(7, 1)}
        for name in ("as_strided", "as_strided_"):
            kw = fp.b_view(g, name, None)
            check(kw["self"], g.env.get(kw["self"]), kw["size"], kw["stride"],
                  kw["storage_offset"])
        for ref, t in g.live():
            for _ in range(20):
                v, _ = g.view(ref, t)
                if v.ops[0][0] == "as_strided":
                    check(ref, t, *v.ops[0][1], t.storage_offset())


def test_tensors_of_a_negative_size_are_no_operands():
    """The CPU's replication padding out= with padding past the input leaves a tensor
    of size -1: the generator picks no operand from it (its shape would end the program)."""
    out = torch.full((0,), 7.0, dtype=torch.float64)
    torch.ops.aten.replication_pad3d.out(torch.zeros(3, 2, 1, 1, dtype=torch.float64),
                                         [-1, -1, 1, 3, -1, -1], out=out)
    assert min(out.shape) < 0
    g = fp.Gen(0)
    g.env.results = {(0, 0): out, (1, 0): torch.zeros(2, 3)}
    assert [ref for ref, _ in g.live() if isinstance(ref, Res)] == [Res(1, 0)]
    fp.generate(2102036)  # a program that met one


def test_uninitialised_bools_reach_the_device_as_bools():
    """Storage a resize left uninitialised is given to the device as the CPU's bytes: a bool byte
    other than 0 or 1 is no value either side would read alike."""
    c = torch.zeros(4, dtype=torch.bool)
    c.view(torch.uint8)[1] = 80
    d = torch.zeros(4, dtype=torch.bool, device=fp.DEV)
    fp.sync_storage(c, d)
    assert torch.equal(c.float(), d.float().cpu())
    assert torch.equal(c.float(), torch.tensor([0.0, 1.0, 0.0, 0.0]))


@pytest.mark.parametrize("dev_layout,stops", [("row-major", True), ("channels_last", False)])
def test_a_view_on_one_side_only_stops_the_comparison_only_across_layouts(dev_layout, stops):
    # the CPU copies its operand, the device views its own: a difference of layout (the device's
    # row-major results) ends the comparison; alike laid out, it is a fault later steps show
    x = torch.zeros(2, 3, 2, 2).contiguous(memory_format=torch.channels_last)
    d = x.contiguous() if dev_layout == "row-major" else x.clone(memory_format=torch.channels_last)
    geoms = [[(t.storage_offset(), tuple(t.shape), tuple(t.stride()))] for t in (x, d)]
    cpu = ([x], {}, x.reshape(-1))  # a copy of the channels_last operand
    dev = ([d], {}, d.view(-1) if d.is_contiguous() else d.as_strided((24,), (1,)))
    assert fp._aliased_by_layout(*geoms, cpu, dev) is stops


def test_outs_that_overlap_themselves_are_not_generated():
    """An out= whose elements overlap in a way the framework cannot detect (an empty_strided of
    strides 1 and 2) is written in no defined order: the generator gives no step such an out=
    (this seed gave exp.out one)."""
    prog = fp.generate(1802254)
    env = fp.Env(prog, "cpu")
    for step in prog.steps:
        try:
            _, kwargs = env.args(step)
        except Exception:  # noqa: BLE001  (a result that is missing: the step does not run)
            continue
        for name, t in kwargs.items():
            if isinstance(t, torch.Tensor) and name != "self":
                assert not fp._overlaps_undetected(t), (step.op, name)
        fp.store(env, step.n, fp.run_step(step, env)[2])


def test_steps_of_huge_broadcasts_are_not_generated():
    """Operands that broadcast to gigabytes (this seed gave logical_and 33 x 33 x 2049 x 2049
    booleans, which the CPU's memory did not hold) are put in no step; the step's own shapes are
    counted, not those of operands that do not broadcast."""
    assert not any(st.op.startswith("logical_and") for st in fp.generate(5204245).steps)
    inputs = [(torch.zeros(33, 33, 1, 2049, dtype=torch.bool), "C", False),
              (torch.zeros(33, 2049, 1, dtype=torch.bool), "C", False),
              (torch.zeros(2049, 2049), "C", False)]
    env = fp.Env(_prog(inputs, []), "cpu")
    assert fp._broadcast_numel(Step("logical_and", (In(0), In(1))), env) > fp.BROADCAST_LIMIT
    assert fp._broadcast_numel(Step("logical_and", (In(0), In(0))), env) < fp.BROADCAST_LIMIT
    assert fp._broadcast_numel(Step("mm", (In(2), In(2))), env) < fp.BROADCAST_LIMIT


_ROWS_2 = (("step", (0, 2)),)  # every other row of a (6, 3) input: a layout that is not dense


_SCATTER_ROWS = torch.tensor([[1, 2, 0], [2, 0, 1], [0, 1, 2]])  # each column a permutation


@pytest.mark.parametrize("op,args,undetected", [
    ("le_.Tensor", (View(In(0), _ROWS_2), View(In(0), _ROWS_2 + (("t", ()),))), True),
    ("add_.Tensor", (View(In(0), _ROWS_2), View(In(0), _ROWS_2 + (("t", ()),))), True),
    ("add_.Tensor", (View(In(0), _ROWS_2), View(In(0), _ROWS_2)), False),  # the same elements
    ("add_.Tensor", (View(In(0), _ROWS_2), View(In(0), (("narrow", (0, 1, 5)),) + _ROWS_2
                                                + (("t", ()),))), False),  # the other rows
    # a row the step writes before it reads it for the next rows
    ("add_.Tensor", (View(In(0), _ROWS_2), View(In(0), _ROWS_2 + (("narrow", (0, 1, 1)),))),
     True),
    ("add_.Tensor", (View(In(1), (("t", ()),)), In(1)), False),  # dense: the framework refuses
    # the same elements as src, which scatter_ reads in other places than it writes them
    ("scatter_.src", (View(In(0), _ROWS_2), 0, In(2), View(In(0), _ROWS_2)), True),
    ("scatter_.src", (View(In(0), _ROWS_2), 0, In(2), View(In(0), (("narrow", (0, 1, 5)),)
                                                            + _ROWS_2)), False),
])
def test_writes_over_an_operand_laid_out_otherwise_are_not_run(op, args, undetected):
    """An in-place step into a strided view that another operand, laid out otherwise (or, for an
    operator that reads other places than it writes, alike), reads: the CPU reads elements it has
    already written in its own order (x[::2].add_(x[::2].t())), where the framework's check
    cannot tell; the generator gives no such step, and every other one."""
    prog = _prog([(torch.randn(6, 3).double(), "C", False), (torch.randn(3, 3), "C", False),
                  (_SCATTER_ROWS, "C", False)],
                 [Step(op, args)])
    assert fp._writes_over_an_operand_undetected(prog.steps[0], fp.Env(prog, "cpu")) \
        is undetected
    if not undetected:
        assert fp.run_program(prog) == []


@pytest.mark.parametrize("shape,args,outside", [
    ((2, 1, 9), ([2, 2], [2, 2], [1, 0], [2, 1], False), True),  # rows -1 and 1 of a 1-row plane
    ((2, 1, 9), ([2, 2], [2, 2], [1, 0], [1, 1], False), False),  # rows -1 and 0
    ((1, 4, 4), ([3, 3], [], [1, 1], [1, 1], False), False),
    ((1, 4, 4), ([2, 2], [3, 3], [1, 1], [1, 1], True), False),  # ceil mode's last window is in
    ((1, 5, 1), ([1, 2], [1, 1], [0, 1], [1, 2], False), True),  # columns -1 and 1 of 1
])
def test_max_pool_windows_wholly_in_the_padding_are_not_run(shape, args, outside):
    """The CPU gives such a window an index past its plane and its gradient writes outside the
    input (a heap corruption): the tester runs the step on neither side."""
    prog = _prog([(torch.randn(*shape), "C", True)],
                 [Step("max_pool2d_with_indices", (In(0),) + args)], [Res(0)])
    assert fp._pool_window_outside(prog.steps[0], fp.Env(prog, "cpu")) is outside
    if not outside:
        assert fp.run_program(prog) == []


_I64_MIN, _I32_MIN = torch.iinfo(torch.int64).min, torch.iinfo(torch.int32).min


def test_the_cpu_never_runs_its_faulty_transposed_weight_gradient():
    """The CPU's oneDNN weight and bias gradients of a transposed convolution of a channels_last
    input write past their buffer (a heap corruption that aborts a long run later): the tester's
    forms of the device's convolution gradients, and the CPU's autograd, take them from that kernel
    run on contiguous copies, and the input's gradient from the layout's own."""
    from torch.utils._python_dispatch import TorchDispatchMode
    calls = []

    class Calls(TorchDispatchMode):
        def __torch_dispatch__(self, func, types, args=(), kwargs=None):
            if func is torch.ops.aten.convolution_backward.default:
                calls.append((args[10][1] or args[10][2], torch._C._get_mkldnn_enabled(),
                              all(t.is_contiguous() for t in args[:3])))
            return func(*args, **(kwargs or {}))

    x = torch.randn(2, 2, 8, 8).contiguous(memory_format=torch.channels_last)
    w = torch.randn(2, 2, 1, 1, requires_grad=True)
    g = torch.randn(2, 2, 16, 8)
    conv = ([2, 1], [0, 0], [2, 1], True, [1, 0], 1)
    with Calls():
        dx, dw, db = fp._conv_bwd_ref(g, x, w.detach(), *conv, [True, True, True])
    x.requires_grad_()
    y = fp._conv_ref(x, w, None, *conv)
    with Calls(), fp._SafeCpuConvolution():
        gx, gw = torch.autograd.grad(y, [x, w], g)
    assert calls and not any(weight and onednn and not dense for weight, onednn, dense in calls)
    ref = torch.ops.aten.convolution_backward(g, x.detach().contiguous(), w.detach(), [2], *conv,
                                              [True, True, True])
    for a, b in ((dx, ref[0]), (dw, ref[1]), (db, ref[2]), (gx, ref[0]), (gw, ref[1])):
        torch.testing.assert_close(a, b)


@pytest.mark.parametrize("a,b,mode,traps", [
    (torch.tensor([5, _I64_MIN]), torch.tensor([-1, -1]), "trunc", True),
    (torch.tensor([5, _I32_MIN], dtype=torch.int32), -1, "trunc", True),
    (torch.tensor([_I32_MIN], dtype=torch.int32), torch.tensor([-1, 2]), "trunc", False),  # int64
    (torch.tensor([5, _I64_MIN]), torch.tensor([-1, 3]), "trunc", False),  # not paired
    (torch.tensor([_I64_MIN]), torch.tensor([-1]), "floor", False),
    (torch.tensor([-32768], dtype=torch.int16), -1, "trunc", False),
])
def test_integer_divisions_that_trap_on_the_cpu_are_not_run(a, b, mode, traps):
    """The CPU's division of the int32/int64 least value by -1 toward zero kills the process
    (SIGFPE): the tester runs that step on neither side, and every other division."""
    ins = [(a, "C", False)] + ([(b, "C", False)] if isinstance(b, torch.Tensor) else [])
    op = "div.Tensor_mode" if isinstance(b, torch.Tensor) else "div.Scalar_mode"
    prog = _prog(ins, [Step(op, (In(0), In(1) if len(ins) > 1 else b), (("rounding_mode", mode),))],
                 [Res(0)])
    assert fp._int_min_by_minus_one(prog.steps[0], fp.Env(prog, "cpu")) is traps
    assert fp.run_program(prog) == []


@pytest.mark.parametrize("out,unchecked", [
    (New((7, 33), torch.float32, 7, (("as_strided", ((7, 33), (5, 0))),)), True),
    (New((7, 33), torch.float32, 7, (("transpose", (0, 1)), ("transpose", (0, 1)))), False),
])
def test_softmax_outs_that_share_memory_are_not_run(out, unchecked):
    """The CPU's softmax kernels write an expanded out= past its storage (a crash, or a heap
    corruption): the tester runs that step on neither side, and every other out=."""
    prog = _prog([(torch.randn(7, 33), "C", False)],
                 [Step("_log_softmax.out", (In(0), 0, False), (("out", out),))])
    assert fp._out_shares_memory_unchecked(prog.steps[0], fp.Env(prog, "cpu")) is unchecked
    assert fp.run_program(prog) == []


def _wrong_row(t):
    """The result's second row (of the last dimension's rows) reversed: each element off by less
    than a tolerance drawn from every operand's magnitudes, by far more than its own rounding."""
    rows = t.view(-1, t.shape[-1])
    rows[1] = rows[1].cpu().flip(0).to(rows.device)


@pytest.mark.parametrize("prog", [
    # float16 softmax: a row of +-10 beside an ordinary row (the sum of every operand's
    # magnitudes, 81, gave a tolerance of 0.3, past every element of the ordinary row)
    _prog([(torch.tensor([[10.0, -10.0, 10.0, -10.0], [0.1, 0.2, 0.3, 0.4]]).half(), "C", False)],
          [Step("_softmax", (In(0), 1, False))]),
    _prog([(torch.tensor([[10.0, -10.0, 10.0, -10.0], [0.1, 0.2, 0.3, 0.4]]).half(), "C", False)],
          [Step("_log_softmax", (In(0), 1, False))]),
    # row sums of float beside a row of 1e30
    _prog([(torch.tensor([[[1e30, -1e30], [1.5, 2.5]], [[0.25, 0.5], [3.0, 4.0]]]), "C", False)],
          [Step("sum.dim_IntList", (In(0), [1], False))]),
    # a matrix product whose first row's terms are 1e20
    _prog([(torch.tensor([[1e20, -1e20], [1.0, 2.0]]), "C", False),
           (torch.tensor([[1.0, 1.0, 2.0], [1.0, 3.0, 4.0]]), "C", False)],
          [Step("mm", (In(0), In(1)))]),
], ids=["half softmax", "half log_softmax", "sum beside 1e30", "mm beside 1e20"])
def test_one_wrong_row_beside_large_rows_is_caught(monkeypatch, prog):
    op = prog.steps[0].op
    assert fp.run_program(prog) == []
    _faulty_device_result(monkeypatch, op, _wrong_row)
    failures = fp.run_program(prog)
    assert [(f.op, f.kind) for f in failures] == [(op, "result")]


def _times(i, factor):
    """The result's element i (in its order of elements) times factor."""
    def fault(t):
        t.view(-1)[i:i + 1] *= factor
    return fault


_LOGITS = torch.tensor([[300.0, 301.0, 299.5], [-300.0, -301.0, -299.5]])

# Half rows for the norms: the statistics and outputs are computed in float and rounded to half
# once, so a result one percent off is far past their rounding.
_HALF_ROWS = torch.tensor([[0.5, -1.25, 2.0, 0.75], [1.5, 0.25, -0.5, 3.0],
                           [-2.0, 1.0, 0.125, -0.75]]).half()
_HALF_WEIGHT = (torch.tensor([1.5, -0.5, 2.0, 0.75]).half(), "C", False)
_HALF_BIAS = (torch.tensor([0.25, -1.0, 0.5, 2.0]).half(), "C", False)


def _of_result(part, fault):
    """`fault` on the result `part` of a step's tuple."""
    return lambda res: fault(res[part])


@pytest.mark.parametrize("prog,fault", [
    # a softmax one percent off where the logits are some hundreds: its rounding follows x - max,
    # never x
    (_prog([(torch.tensor([[-333.4]]), "C", False)], [Step("_softmax", (In(0), 1, False))]),
     _times(0, 1.01)),
    (_prog([(_LOGITS, "C", False)], [Step("_softmax", (In(0), 1, False))]), _times(1, 1.01)),
    (_prog([(_LOGITS, "C", False)], [Step("_softmax", (In(0), 1, False))]), _times(4, 1.01)),
    (_prog([(_LOGITS.t().contiguous(), "C", False)], [Step("_softmax", (In(0), 0, False))]),
     _times(2, 1.01)),
    (_prog([(_LOGITS, "C", False)], [Step("_log_softmax", (In(0), 1, False))]), _times(1, 1.01)),
    (_prog([(_LOGITS, "C", False)], [Step("_log_softmax", (In(0), 1, False))]), _times(3, 1.01)),
    # their gradients at outputs of those logits
    (_prog([(torch.tensor([[1.0, -2.0, 0.5]]), "C", False),
            (torch.softmax(_LOGITS[:1].double(), 1).float(), "C", False)],
           [Step("_softmax_backward_data", (In(0), In(1), 1, torch.float32))]),
     _times(1, 1.01)),
    (_prog([(torch.tensor([[1.0, -2.0, 0.5]]), "C", False),
            (torch.log_softmax(_LOGITS[:1].double(), 1).float(), "C", False)],
           [Step("_log_softmax_backward_data", (In(0), In(1), 1, torch.float32))]),
     _times(2, 1.01)),
    # a half matrix product one percent off: its sums run in float
    (_prog([(torch.tensor([[0.5, -1.25], [2.0, 0.75], [-1.5, 1.0]]).half(), "C", False),
            (torch.tensor([[1.0, -0.5, 0.25, 2.0], [0.5, 1.5, -1.0, 0.75],
                           [-2.0, 0.25, 1.25, -0.5]]).half(), "C", False),
            (torch.tensor([[0.75, -1.0], [1.5, 0.5], [-0.25, 2.0], [1.0, -1.5]]).half(), "C",
             False)],
           [Step("addmm", (In(0), In(1), In(2)))]), _times(3, 1.01)),
    (_prog([(torch.tensor([[1.0, -0.5, 0.25, 2.0], [0.5, 1.5, -1.0, 0.75]]).half(), "C", False),
            (torch.tensor([[0.75, -1.0], [1.5, 0.5], [-0.25, 2.0], [1.0, -1.5]]).half(), "C",
             False)],
           [Step("mm", (In(0), In(1)))]), _times(0, 1.01)),
    # half norms one percent off: an output, a mean, an rstd
    (_prog([(_HALF_ROWS, "C", False), _HALF_WEIGHT, _HALF_BIAS],
           [Step("native_layer_norm", (In(0), [4], In(1), In(2), 1e-5))]),
     _of_result(0, _times(1, 1.01))),
    (_prog([(_HALF_ROWS * 50 + 300, "C", False)],
           [Step("native_layer_norm", (In(0), [4], None, None, 1e-5))]),
     _of_result(0, _times(6, 1.01))),
    (_prog([(_HALF_ROWS, "C", False)],
           [Step("native_layer_norm", (In(0), [3, 4], None, None, 1e-5))]),
     _of_result(1, _times(0, 1.01))),
    (_prog([(_HALF_ROWS, "C", False)],
           [Step("native_layer_norm", (In(0), [4], None, None, 1e-5))]),
     _of_result(2, _times(2, 1.01))),
    (_prog([(_HALF_ROWS, "C", False), _HALF_WEIGHT, _HALF_BIAS],
           [Step("native_batch_norm", (In(0), In(1), In(2), None, None, True, 0.1, 1e-5))]),
     _of_result(0, _times(5, 1.01))),
    (_prog([(_HALF_ROWS, "C", False), _HALF_WEIGHT, _HALF_BIAS,
            (torch.tensor([0.5, -0.25, 1.0, 0.0]).half(), "C", False),
            (torch.tensor([2.0, 0.5, 1.5, 4.0]).half(), "C", False)],
           [Step("native_batch_norm", (In(0), In(1), In(2), In(3), In(4), False, 0.1, 1e-5))]),
     _of_result(0, _times(9, 1.01))),
], ids=["softmax of one logit of -333.4", "softmax of logits near 300",
        "softmax of logits near -300", "softmax over columns of logits near 300",
        "log_softmax of logits near 300", "log_softmax of logits near -300",
        "softmax gradient at logits near 300", "log_softmax gradient at logits near 300",
        "half addmm", "half mm", "half layer norm", "half layer norm of rows near 300",
        "half layer norm's mean", "half layer norm's rstd", "half batch norm",
        "half batch norm of running statistics"])
def test_one_percent_off_is_caught(monkeypatch, prog, fault):
    op = prog.steps[0].op
    assert fp.run_program(prog) == []
    _faulty_device_result(monkeypatch, op, fault)
    failures = fp.run_program(prog)
    assert [(f.op, f.kind) for f in failures] == [(op, "result")]


_F = math.inf


@pytest.mark.parametrize("c,d,ref,terms,passes", [
    # a sum whose terms pass float's range: any non-finite value, or the exact one
    ([_F, 1.0], [math.nan, 1.0], [4e38, 1.0], [4e38, 1.0], True),
    ([_F, 1.0], [-_F, 1.0], [4e38, 1.0], [4e38, 1.0], True),
    ([3e38, 1.0], [_F, 1.0], [3e38, 1.0], [9e38, 1.0], True),
    ([_F, 1.0], [3e38, 1.0], [3e38, 1.0], [9e38, 1.0], True),
    # ... but no other finite value
    ([_F, 1.0], [1e30, 1.0], [3e38, 1.0], [9e38, 1.0], False),
    # an infinite operand's infinity propagates as the CPU's, where no term passes the range
    ([_F, 1.0], [math.nan, 1.0], [_F, 1.0], [3.0, 1.0], False),
    ([_F, 1.0], [-_F, 1.0], [_F, 1.0], [3.0, 1.0], False),
    # NaN as the CPU's
    ([math.nan, 1.0], [_F, 1.0], [math.nan, 1.0], [3.0, 1.0], False),
    # the CPU's NaN of an overflow (inf - inf) where the exact value is finite
    ([math.nan, 1.0], [2.0, 1.0], [2.0, 1.0], [6e38, 1.0], True),
    # the element beside the range's edge is judged strictly
    ([_F, 1.0], [_F, 1.001], [4e38, 1.0], [4e38, 1.0], False),
])
def test_the_range_rule(c, d, ref, terms, passes):
    f = lambda v: torch.tensor(v, dtype=torch.float64)  # noqa: E731
    m = fp.compare_tensor(f(c).float(), f(d).float(), "sum.dim_IntList", ref=f(ref),
                          terms=f(terms))
    assert (m is None) == passes, m


@pytest.mark.parametrize("message,passes", [
    ("Could not run 'aten::threshold_backward' with arguments from the 'nyx' backend", True),
    ("Could not run 'aten::sigmoid_backward' with arguments from the 'nyx' backend", True),
    ("Could not run 'aten::native_dropout' with arguments from the 'nyx' backend", True),
    # clamp's, of a tensor bound
    ("Could not run 'aten::ge.Tensor_out' with arguments from the 'nyx' backend", True),
    ("Could not run 'aten::mul.out' with arguments from the 'nyx' backend", False),
    ("Could not run 'aten::gelu_backward' with arguments from the 'nyx' backend", False),
])
def test_an_unregistered_backward_passes_only_where_the_readme_names_it(message, passes):
    step = Step("<backward>", ())
    assert (fp.allowed(step, None, NotImplementedError(message), ()) is not None) == passes


def test_the_readme_holds_the_words_of_every_backward_named_in_words():
    for words, _ in fp.BACKWARD_IN_WORDS:
        assert any(words in n for n in [" ".join(open(fp.README).read().split())]), words
